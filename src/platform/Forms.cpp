/*
 * Implements the application object: it keeps the forms in creation order with the first as main
 * form, passes loop, close, reload and service requests to the sys layer, and turns exceptions
 * into error text. The normal path is CreateForm → AddForm, then Run until Terminate sets
 * FTerminated and stops the loop, then DestroyForms deletes the forms last first. HandleException
 * and ShowFatalException both name the exception, tell OnError, then show the text through FBoxes,
 * which decides when a box may open.
 */
#include "platform/Forms.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "platform/Exceptions.h"
#include "platform/Service.h"
#include "platform/Shell.h"
#include "platform/System.h"

namespace {
// Never destroyed: it lives until the process ends.
TApplication* const TheApplication = new TApplication();
}  // namespace

// The global pointer the rest of the program uses; the object it names is never deleted, so it
// stays valid until the process ends.
TApplication* Application = TheApplication;

// The title is fixed here, as the process starts: the executable may be
// replaced or removed while the program runs (a package upgrade), and its
// name must not change with it.
TApplication::TApplication() : FTitle(TitleFromExeName(sys::ExeFileName())) {}

TForm::TForm() : TComponent(nullptr) {}

// Tells the system layer before the TComponent part is destroyed.
TForm::~TForm() { sys::FormDestroyed(this); }

void TForm::Close() {
  // Only the main form ends the program; closing any other form changes nothing here.
  if (Application->MainForm() == this) Application->Terminate();
}

void TApplication::Initialize() { sys::InitializeProcess(); }

void TApplication::AddForm(TForm* Form) {
  // An exception from OnCreate is shown and swallowed, so the form is still registered, listed and
  // possibly made main.
  if (Form->OnCreate) {
    try {
      Form->OnCreate(Form);
    } catch (...) {
      HandleException(std::current_exception());
    }
  }
  sys::FormCreated(Form);
  FForms.push_back(Form);
  // Only the first form added while no main form is set becomes main; later forms never replace
  // it.
  if (FMainForm == nullptr) FMainForm = Form;
}

void TApplication::Run() {
  // A Terminate that came before Run, such as a close request during start-up, keeps the loop from
  // starting at all.
  if (FTerminated) return;
  sys::RunLoop();
}

void TApplication::ProcessMessages() { sys::ProcessMessages(); }

void TApplication::CloseRequested() {
  if (FMainForm != nullptr) FMainForm->Close();
  else Terminate();
}

void TApplication::EndSession() {
  // Closing first sets FTerminated and stops the loop; the forms are then destroyed at once, since
  // the system may end the process before Run returns.
  CloseRequested();
  DestroyForms();
}

void TApplication::Terminate() {
  // Set before the loop is stopped, so Run and ReloadRequested see it from here on.
  FTerminated = true;
  sys::StopLoop();
}

void TApplication::DestroyForms() {
  while (!FForms.empty()) {
    TForm* Last = FForms.back();
    // Popped before the delete and the main form cleared, so neither FForms nor MainForm ever
    // gives back a deleted form.
    FForms.pop_back();
    if (Last == FMainForm) FMainForm = nullptr;
    delete Last;
  }
}

void TApplication::ReloadRequested() {
  // Once the program is stopping, a reload request changes nothing.
  if (FTerminated) return;
  if (OnReload) OnReload();
}

void TApplication::ReloadDone(bool Done, const std::string& Text) { sys::AnswerReload(Done, Text); }

int TApplication::RequestReload(long Pid, unsigned TimeoutMillis, std::string& Answer) {
  return sys::RequestReload(Pid, TimeoutMillis, Answer);
}

bool TApplication::ServiceManaged() const { return sys::ServiceManaged(); }

void TApplication::NotifyServiceManager(const std::string& State) { sys::NotifyServiceManager(State); }

void TApplication::RunAsService() {
  // Never destroyed: they serve until the process ends.
  static TServiceDisplay* const Display = new TServiceDisplay();
  // Function statics: built on the first call, reused on any later one.
  static TServiceShell* const Shell = new TServiceShell();
  SetMessageDisplay(Display);
  TShell::SetCurrent(Shell);
  // Connects last, so an exception it raises is already shown through the service display.
  sys::ConnectServiceManager();
}

int TApplication::Ended(int ExitCode) {
  sys::ServiceStopped(ExitCode);
  return ExitCode;
}

TMessageDisplay& TApplication::MessageDisplay() {
  // With no display set, the platform's default is used.
  return FDisplay != nullptr ? *FDisplay : sys::DefaultMessageDisplay();
}

const std::string& TApplication::Title() const { return FTitle; }

bool TApplication::ShowText(const std::string& Text, bool Error) {
  // Anywhere else is tried only when the write to the standard stream fails.
  if (Error ? WriteStandardError(Text) : WriteStandardOutput(Text)) return true;
  return sys::ShowTextElsewhere(Text, Title(), Error);
}

void TApplication::HandleException(std::exception_ptr E) {
  std::string Message;
  try {
    // Rethrown so the catch clauses can sort it; std::bad_alloc is caught before std::exception,
    // which would otherwise take it.
    std::rethrow_exception(E);
  } catch (const EAbort&) {
    return;
  } catch (const Exception& Ex) {
    Message = Ex.Message();
  } catch (const std::bad_alloc&) {
    Message = "Out of memory";
  } catch (const std::exception& Ex) {
    Message = Ex.what();
  } catch (...) {
    Message = "Unknown exception";
  }
  const std::string Text = ErrorDisplayText(Message);
  if (OnError) {
    // An exception from OnError is dropped so the error box still shows.
    try {
      OnError(Text);
    } catch (...) {
    }
  }
  FBoxes.ShowError(Text, Title());
}

void TApplication::ShowFatalException(std::exception_ptr E) {
  std::string ClassName = "Exception", Message;
  const void* Address = nullptr;
  try {
    std::rethrow_exception(E);
  } catch (const Exception& Ex) {
    ClassName = Ex.ClassName();
    Message = Ex.Message();
    Address = Ex.RaiseAddress();
  } catch (const std::bad_alloc&) {
    // Named as the error display has always named it.
    ClassName = "EOutOfMemory";
    Message = "Out of memory";
  } catch (const std::exception& Ex) {
    Message = Ex.what();
  } catch (...) {
  }
  char Where[32];
  // At least eight upper-case hex digits of the module offset; zero when the exception carried no
  // raise address.
  std::snprintf(Where, sizeof Where, "%08" PRIXPTR, Address == nullptr ? 0 : sys::ModuleOffset(Address));
  std::string Text = "Exception " + ClassName + " in module " + sys::ExeFileName() + " at " + Where + ".\n" + Message;
  // Unlike ErrorDisplayText, any last character except "." gets a period: "Disk full!" becomes
  // "Disk full!.". An empty message gets none.
  if (!Message.empty() && Message.back() != '.') Text += ".";
  if (OnError) {
    try {
      OnError(Text);
    } catch (...) {
    }
  }
  FBoxes.ShowError(Text, "Application Error");
}

std::string ErrorDisplayText(const std::string& Message) {
  // Compares the last byte unsigned: "Failed" becomes "Failed.", while "Failed." and "Failed)"
  // (")" sorts before ".") stay as they are; a last byte of 0x80 or above gets a period.
  if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.') return Message + ".";
  return Message;
}

std::string TitleFromExeName(const std::string& FileName) {
  // A name with no "." is kept whole; "MYAPP.EXE" gives "MYAPP", then the loop makes it "Myapp",
  // keeping the first character and lowering only A to Z.
  std::string Title = FileName.substr(0, FileName.find('.'));
  for (size_t I = 1; I < Title.size(); ++I) {
    if (Title[I] >= 'A' && Title[I] <= 'Z') Title[I] = static_cast<char>(Title[I] - 'A' + 'a');
  }
  return Title;
}
