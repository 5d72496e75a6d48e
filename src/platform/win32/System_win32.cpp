// The application shell on Win32: the application's hidden window, the
// forms' hidden windows, the message loop, message boxes, the executable's
// name, the end of the user's logon, and the shell's announcement that its
// taskbar is (again) there.
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/PostQueue.h"
#include "platform/Shell.h"
#include "platform/System.h"
#include "platform/win32/Text.h"
#include "platform/win32/Window.h"

namespace sys {

namespace {

constexpr wchar_t kApplicationClass[] = L"VellarixApplication";
constexpr wchar_t kFormClass[] = L"VellarixForm";

::HWND TheApplicationWindow = nullptr;

// Work posted to the loop (TMessageDisplay::Post, PostFromThread from any
// thread): a kRunPosted message to the application's window runs what is
// queued. A message the system refuses (a full queue) is posted again.
constexpr UINT kRunPosted = platform::WM_APP + 1;
TPostQueue& Posted() {
  static auto* const Queue =
      new TPostQueue([] { return PostMessageW(ApplicationWindow(), kRunPosted, 0, 0) != FALSE; });
  return *Queue;
}

// The message the shell broadcasts to the top-level windows when its taskbar
// has been created: at its start and after every restart of Explorer.
UINT TaskbarCreatedMessage() {
  static const UINT Message = RegisterWindowMessageW(L"TaskbarCreated");
  return Message;
}
// Counts the announcements, for WaitForShell.
unsigned ShellStarts = 0;

std::map<TForm*, ::HWND>& FormWindows() {
  static auto* const Map = new std::map<TForm*, ::HWND>();
  return *Map;
}

// The application's window: closing it closes the main form, and so does
// the end of the user's logon, to which it agrees without asking. As a
// top-level window it hears the shell's broadcasts.
LRESULT CALLBACK ApplicationProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  if (Msg == TaskbarCreatedMessage() && Msg != 0) {
    ++ShellStarts;
    Guarded([] { TShell::Current().Restarted(); });
    return 0;
  }
  switch (Msg) {
    case WM_CLOSE:
      Guarded([] { Application->CloseRequested(); });
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // A service ends when the service manager tells it to, at the
      // system's shutdown too; the end of a logon is none of its business.
      if (WParam == FALSE || ServiceManaged()) return 0;  // the end was called off
      // Windows may end the process as soon as this message is answered:
      // the shutdown is carried out here, whole. The process then ends
      // here too, with exit code 0 as after the loop: what ran beneath this
      // message (a box's own loop, a handler of a form that is gone now)
      // must not run on.
      Guarded([] { Application->EndSession(); });
      std::exit(0);
    case kRunPosted:
      Posted().RunAll();
      return 0;
    default:
      return DefWindowProcW(Window, Msg, WParam, LParam);
  }
}

// A form's hidden window: a close request closes the form; the end of the
// logon is agreed to here too and handled by the application's window.
LRESULT CALLBACK FormProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  auto* Form = reinterpret_cast<TForm*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  switch (Msg) {
    case WM_CLOSE:
      if (Form != nullptr) Guarded([Form] { Form->Close(); });
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return DefWindowProcW(Window, Msg, WParam, LParam);
  }
}

// A visible window of this thread: a box or anything else of the program's
// that is shown.
bool AnyWindowShown() {
  bool Shown = false;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](::HWND Window, LPARAM Found) -> BOOL {
        if (!IsWindowVisible(Window)) return TRUE;
        *reinterpret_cast<bool*>(Found) = true;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&Shown));
  return Shown;
}

// A box owned by the application's window. The program has no window of its
// own in view, so a box raised by a network event or a timer would open
// behind whatever the user works in: it asks to come to the foreground, and
// stays on top while nothing else of the program is shown.
int ShowBox(const std::string& Text, const std::string& Caption, unsigned Flags) {
  UINT Style = Flags | MB_SETFOREGROUND;
  if (!AnyWindowShown()) Style |= MB_TOPMOST;
  return MessageBoxW(ApplicationWindow(), Wide(Text).c_str(), Wide(Caption).c_str(), Style);
}

class TWin32Display final : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override {
    ShowBox(Text, Caption, platform::MB_OK | platform::MB_ICONERROR);
  }
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) override {
    const int Result = ShowBox(Text, Caption, Flags);
    // A box that could not be shown confirms nothing.
    return Result == 0 ? platform::IDCANCEL : Result;
  }
  // The open box is the visible window the application's window owns.
  void BringToFront() override {
    ::HWND Box = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](::HWND Window, LPARAM Found) -> BOOL {
          if (GetWindow(Window, GW_OWNER) != ApplicationWindow() || !IsWindowVisible(Window)) return TRUE;
          *reinterpret_cast<::HWND*>(Found) = Window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&Box));
    if (Box == nullptr) return;
    ShowWindow(Box, SW_SHOWNORMAL);
    SetForegroundWindow(Box);
  }
  // From the loop's own thread, which cannot wait for itself.
  void Post(std::function<void()> Show) override { Posted().Post(std::move(Show), false); }
};

}  // namespace

::HWND ApplicationWindow() {
  if (TheApplicationWindow == nullptr) {
    // Hidden and never shown: no taskbar button.
    TheApplicationWindow =
        CreateWindowExW(0, WindowClass(kApplicationClass, ApplicationProc), Wide(Application->Title()).c_str(),
                        WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0, 0, nullptr,
                        nullptr, GetModuleHandleW(nullptr), nullptr);
    // An elevated program hears the shell's broadcast too.
    if (TheApplicationWindow != nullptr && TaskbarCreatedMessage() != 0) {
      ChangeWindowMessageFilterEx(TheApplicationWindow, TaskbarCreatedMessage(), MSGFLT_ALLOW, nullptr);
    }
  }
  return TheApplicationWindow;
}

// As FormatMessage gives it, in UTF-8.
std::string SystemErrorText(int Code) {
  wchar_t* Text = nullptr;
  const DWORD Length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(Code), 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
  std::string Result = Length > 0 && Text != nullptr ? Utf8(std::wstring_view(Text, Length)) : std::string();
  if (Text != nullptr) LocalFree(Text);
  return Result;
}

void InitializeProcess() {
  // No "insert a disk" or "file not found" box from the system for an
  // output or header on an absent drive: the call just fails.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  WSADATA Data;
  WSAStartup(MAKEWORD(2, 2), &Data);
  ApplicationWindow();
}

void RunLoop() {
  MSG Msg;
  while (!Application->Terminated()) {
    const BOOL Got = GetMessageW(&Msg, nullptr, 0, 0);
    if (Got == 0 || Got == -1) break;  // the quit message
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
}

void StopLoop() { PostQuitMessage(0); }

// Work posted after the loop has ended stays unrun: nothing takes the
// window's messages any more.
void PostFromThread(std::function<void()> Work) { Posted().Post(std::move(Work)); }

void ProcessMessages() {
  MSG Msg;
  while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
    // The quit message only wakes the loop; Terminated tells it to stop.
    if (Msg.message == WM_QUIT) continue;
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
}

void FormCreated(TForm* Form) {
  ::HWND Window =
      CreateWindowExW(0, WindowClass(kFormClass, FormProc), Wide(Form->Caption).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 0,
                      0, ApplicationWindow(), nullptr, GetModuleHandleW(nullptr), nullptr);
  if (Window == nullptr) return;  // a form without a window takes no close request
  SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
  FormWindows()[Form] = Window;
}

void FormDestroyed(TForm* Form) {
  const auto Found = FormWindows().find(Form);
  if (Found == FormWindows().end()) return;
  SetWindowLongPtrW(Found->second, GWLP_USERDATA, 0);
  DestroyWindow(Found->second);
  FormWindows().erase(Found);
}

TMessageDisplay& DefaultMessageDisplay() {
  static TWin32Display* const Display = new TWin32Display();
  return *Display;
}

std::string ExeFileName() {
  std::wstring Path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD N = GetModuleFileNameW(nullptr, Path.data(), static_cast<DWORD>(Path.size()));
    if (N == 0) return "";
    if (N < Path.size()) {
      Path.resize(N);
      break;
    }
    Path.resize(Path.size() * 2);
  }
  const size_t Slash = Path.find_last_of(L"\\/");
  return Utf8(Slash == std::wstring::npos ? Path : Path.substr(Slash + 1));
}

void WaitForShell(unsigned Millis) {
  const unsigned Seen = ShellStarts;
  const DWORD Start = GetTickCount();
  for (;;) {
    ProcessMessages();
    const DWORD Waited = GetTickCount() - Start;
    if (ShellStarts != Seen || Waited >= Millis) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, Millis - Waited, QS_ALLINPUT);
  }
}

uintptr_t ModuleOffset(const void* Address) {
  return reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
}

// Standard error is never a journal (the service manager's side is
// Service_win32.cpp).
bool StandardErrorIsJournal() { return false; }

}  // namespace sys
