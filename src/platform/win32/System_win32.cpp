// The application shell on Win32: the application's hidden window, the
// forms' hidden windows, the message loop, message boxes, the executable's
// name, and the end of the user's logon.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/win32/Window.h"

namespace sys {

namespace {

constexpr char kApplicationClass[] = "VellarixApplication";
constexpr char kFormClass[] = "VellarixForm";

::HWND TheApplicationWindow = nullptr;

// Work posted to the loop (TMessageDisplay::Post, PostFromThread from any
// thread): one kRunPosted message to the application's window for each.
constexpr UINT kRunPosted = platform::WM_APP + 1;
std::mutex PostedLock;
std::deque<std::function<void()>>& Posted() {
  static auto* const Queue = new std::deque<std::function<void()>>();
  return *Queue;
}

void PostWork(std::function<void()> Work) {
  const std::lock_guard<std::mutex> Held(PostedLock);
  Posted().push_back(std::move(Work));
  if (!PostMessageA(ApplicationWindow(), kRunPosted, 0, 0)) Posted().pop_back();
}
std::map<TForm*, ::HWND>& FormWindows() {
  static auto* const Map = new std::map<TForm*, ::HWND>();
  return *Map;
}

// The application's window: closing it closes the main form, and so does
// the end of the user's logon, to which it agrees without asking.
LRESULT CALLBACK ApplicationProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  switch (Msg) {
    case WM_CLOSE:
      Guarded([] { Application->CloseRequested(); });
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (WParam != FALSE) Guarded([] { Application->CloseRequested(); });
      return 0;
    case kRunPosted: {
      std::function<void()> Work;
      {
        const std::lock_guard<std::mutex> Held(PostedLock);
        if (Posted().empty()) return 0;
        Work = std::move(Posted().front());
        Posted().pop_front();
      }
      Guarded(Work);
      return 0;
    }
    default:
      return DefWindowProcA(Window, Msg, WParam, LParam);
  }
}

// A form's hidden window: a close request closes the form; the end of the
// logon is agreed to here too and handled by the application's window.
LRESULT CALLBACK FormProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  auto* Form = reinterpret_cast<TForm*>(GetWindowLongPtrA(Window, GWLP_USERDATA));
  switch (Msg) {
    case WM_CLOSE:
      if (Form != nullptr) Guarded([Form] { Form->Close(); });
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    default:
      return DefWindowProcA(Window, Msg, WParam, LParam);
  }
}

// Message boxes owned by the application's window.
class TWin32Display final : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override {
    MessageBoxA(ApplicationWindow(), Text.c_str(), Caption.c_str(), platform::MB_OK | platform::MB_ICONERROR);
  }
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) override {
    const int Result = MessageBoxA(ApplicationWindow(), Text.c_str(), Caption.c_str(), Flags);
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
  void Post(std::function<void()> Show) override { PostWork(std::move(Show)); }
};

}  // namespace

::HWND ApplicationWindow() {
  if (TheApplicationWindow == nullptr) {
    // Hidden and never shown: no taskbar button.
    TheApplicationWindow = CreateWindowExA(0, WindowClass(kApplicationClass, ApplicationProc), Application->Title().c_str(),
                                           WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0,
                                           0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
  }
  return TheApplicationWindow;
}

// As FormatMessage gives it.
std::string SystemErrorText(int Code) {
  char* Text = nullptr;
  const DWORD Length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(Code), 0,
      reinterpret_cast<char*>(&Text), 0, nullptr);
  std::string Result = Length > 0 && Text != nullptr ? std::string(Text, Length) : std::string();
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
    const BOOL Got = GetMessageA(&Msg, nullptr, 0, 0);
    if (Got == 0 || Got == -1) break;  // the quit message
    TranslateMessage(&Msg);
    DispatchMessageA(&Msg);
  }
}

void StopLoop() { PostQuitMessage(0); }

// Work posted after the loop has ended stays unrun: nothing takes the
// window's messages any more.
void PostFromThread(std::function<void()> Work) { PostWork(std::move(Work)); }

void ProcessMessages() {
  MSG Msg;
  while (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) {
    // The quit message only wakes the loop; Terminated tells it to stop.
    if (Msg.message == WM_QUIT) continue;
    TranslateMessage(&Msg);
    DispatchMessageA(&Msg);
  }
}

void FormCreated(TForm* Form) {
  ::HWND Window = CreateWindowExA(0, WindowClass(kFormClass, FormProc), Form->Caption.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                  ApplicationWindow(), nullptr, GetModuleHandleA(nullptr), nullptr);
  if (Window == nullptr) return;  // a form without a window takes no close request
  SetWindowLongPtrA(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
  FormWindows()[Form] = Window;
}

void FormDestroyed(TForm* Form) {
  const auto Found = FormWindows().find(Form);
  if (Found == FormWindows().end()) return;
  SetWindowLongPtrA(Found->second, GWLP_USERDATA, 0);
  DestroyWindow(Found->second);
  FormWindows().erase(Found);
}

TMessageDisplay& DefaultMessageDisplay() {
  static TWin32Display* const Display = new TWin32Display();
  return *Display;
}

std::string ExeFileName() {
  std::string Path(MAX_PATH, '\0');
  for (;;) {
    const DWORD N = GetModuleFileNameA(nullptr, Path.data(), static_cast<DWORD>(Path.size()));
    if (N == 0) return "";
    if (N < Path.size()) {
      Path.resize(N);
      break;
    }
    Path.resize(Path.size() * 2);
  }
  const size_t Slash = Path.find_last_of("\\/");
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

uintptr_t ModuleOffset(const void* Address) {
  return reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr));
}

// Windows services are another kind of program; nothing waits for a notice,
// and standard error is never a journal.
bool ServiceManaged() { return false; }
void NotifyServiceManager(const std::string&) {}
bool StandardErrorIsJournal() { return false; }

}  // namespace sys
