// Entry point: builds the application and its hidden main form, runs the
// message loop, and ends the process. The only place that exits.
#include "app/Main.h"
#include "platform/Forms.h"

int main() {
  try {
    // A process that cannot be prepared (no event loop, too few
    // descriptors) ends here as a form that cannot be built does.
    Application->Initialize();
    Application->CreateForm(MainForm);
  } catch (...) {
    Application->ShowFatalException(std::current_exception());
    return 1;
  }
  try {
    // Deliberate: the tip is set a second time, to the same text, once the form is built.
    MainForm->TrayIcon1->SetTip("Tolvane");
  } catch (...) {
    Application->HandleException(std::current_exception());
  }
  // Under a service manager a start that left no listener is a failed start:
  // its message is out, and the exit code tells the manager.
  if (Application->ServiceManaged() && !MainForm->ServerSocket1->Active()) {
    Application->DestroyForms();
    return 1;
  }
  Application->NotifyServiceManager("READY=1");
  Application->ShowMainForm = false;
  Application->Run();
  Application->NotifyServiceManager("STOPPING=1");
  Application->DestroyForms();
  return 0;
}
