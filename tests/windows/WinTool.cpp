// A helper of the Windows desktop test, run under Wine beside the program:
//   wintool text TITLE   prints the texts of the static controls of the
//                        top-level window titled TITLE (exit code 1: none)
//   wintool count TITLE  prints how many visible top-level windows are
//                        titled TITLE
//   wintool icon TIP     shows an icon with the tip TIP in the notification
//                        area until its window "wintool icon" is closed
//   wintool forget       takes vellarix's icon out of the notification area
//                        behind the program's back, as a shell that restarts
//                        loses it
//   wintool broadcast MESSAGE
//                        sends the registered window message MESSAGE to
//                        every top-level window ("TaskbarCreated")
//   wintool endsession   tells vellarix's application window that the
//                        logon ends (WM_QUERYENDSESSION, then WM_ENDSESSION)
//                        and prints "answered" once that was answered
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

BOOL CALLBACK PrintStatic(HWND Window, LPARAM) {
  char Class[64] = "";
  GetClassNameA(Window, Class, sizeof Class);
  if (lstrcmpiA(Class, "Static") == 0) {
    char Text[1024] = "";
    GetWindowTextA(Window, Text, sizeof Text);
    if (Text[0] != '\0') std::printf("%s\n", Text);
  }
  return TRUE;
}

struct TCount {
  const char* Title;
  int Found;
};

BOOL CALLBACK CountTitled(HWND Window, LPARAM Param) {
  auto* Count = reinterpret_cast<TCount*>(Param);
  char Text[256] = "";
  GetWindowTextA(Window, Text, sizeof Text);
  if (IsWindowVisible(Window) && std::strcmp(Text, Count->Title) == 0) ++Count->Found;
  return TRUE;
}

LRESULT CALLBACK IconProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  if (Msg == WM_CLOSE) {
    DestroyWindow(Window);
    return 0;
  }
  if (Msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(Window, Msg, WParam, LParam);
}

int ShowIcon(const char* Tip) {
  WNDCLASSA Class{};
  Class.hInstance = GetModuleHandleA(nullptr);
  Class.lpfnWndProc = IconProc;
  Class.lpszClassName = "WinToolIcon";
  RegisterClassA(&Class);
  HWND Window = CreateWindowExA(0, "WinToolIcon", "wintool icon", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  NOTIFYICONDATAA Data{};
  Data.cbSize = NOTIFYICONDATAA_V1_SIZE;
  Data.hWnd = Window;
  Data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  Data.uCallbackMessage = WM_APP + 100;
  Data.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  lstrcpynA(Data.szTip, Tip, 64);
  if (!Shell_NotifyIconA(NIM_ADD, &Data)) return 1;
  MSG Msg;
  while (GetMessageA(&Msg, nullptr, 0, 0) > 0) DispatchMessageA(&Msg);
  Shell_NotifyIconA(NIM_DELETE, &Data);
  return 0;
}

// The program's application window, of its class.
HWND ProgramWindow() { return FindWindowA("VellarixApplication", nullptr); }

BOOL CALLBACK ForgetIcon(HWND Window, LPARAM) {
  NOTIFYICONDATAW Data{};
  Data.cbSize = NOTIFYICONDATAW_V1_SIZE;
  Data.hWnd = Window;
  Data.uID = 0;
  Shell_NotifyIconW(NIM_DELETE, &Data);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "forget") == 0) {
    // The icon belongs to one of the program's hidden child windows.
    HWND App = ProgramWindow();
    if (App == nullptr) return 1;
    EnumChildWindows(App, ForgetIcon, 0);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "broadcast") == 0) {
    return SendNotifyMessageA(HWND_BROADCAST, RegisterWindowMessageA(argv[2]), 0, 0) ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "endsession") == 0) {
    HWND App = ProgramWindow();
    if (App == nullptr) return 1;
    DWORD_PTR Agrees = 0;
    if (!SendMessageTimeoutA(App, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &Agrees) || !Agrees)
      return 1;
    SendMessageTimeoutA(App, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000, nullptr);
    std::printf("answered\n");
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "text") == 0) {
    HWND Window = FindWindowA(nullptr, argv[2]);
    if (Window == nullptr) return 1;
    EnumChildWindows(Window, PrintStatic, 0);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "count") == 0) {
    TCount Count{argv[2], 0};
    EnumWindows(CountTitled, reinterpret_cast<LPARAM>(&Count));
    std::printf("%d\n", Count.Found);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "icon") == 0) return ShowIcon(argv[2]);
  std::fprintf(stderr,
               "usage: wintool text TITLE | wintool count TITLE | wintool icon TIP | wintool forget |\n"
               "       wintool broadcast MESSAGE | wintool endsession\n");
  return 2;
}
