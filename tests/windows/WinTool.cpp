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
//   wintool close TITLE  sends a close request to the top-level window
//                        titled TITLE (exit code 1: none)
//   wintool shortcut LNK prints a shortcut's target and its "Start in" folder
//   wintool resources EXE
//                        prints what Windows reads from an executable's
//                        resources: "icon <side>" for each image of its
//                        first icon group, with the side of the image that
//                        LoadImage picks at that size; "version a.b.c.d"
//                        and "product-version TEXT" from its version
//                        information; "event-message TEXT", the event log's
//                        message 1 made with the text "probe" (as the Event
//                        Viewer makes it); then its manifest's text
//   wintool paramchange SERVICE
//                        asks the service SERVICE to read its parameters
//                        again (SERVICE_CONTROL_PARAMCHANGE, which needs
//                        the right SERVICE_PAUSE_CONTINUE)
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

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

int CloseTitled(const char* Title) {
  HWND Window = FindWindowA(nullptr, Title);
  if (Window == nullptr) return 1;
  PostMessageA(Window, WM_CLOSE, 0, 0);
  return 0;
}

std::string Utf8(const wchar_t* Text) {
  char Out[MAX_PATH * 4] = "";
  WideCharToMultiByte(CP_UTF8, 0, Text, -1, Out, sizeof Out, nullptr, nullptr);
  return Out;
}

int PrintShortcut(const char* Path) {
  if (FAILED(CoInitialize(nullptr))) return 1;
  IShellLinkW* Link = nullptr;
  IPersistFile* File = nullptr;
  wchar_t Name[MAX_PATH] = L"", Target[MAX_PATH] = L"", Folder[MAX_PATH] = L"";
  MultiByteToWideChar(CP_UTF8, 0, Path, -1, Name, MAX_PATH);
  int Result = 1;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&Link))) &&
      SUCCEEDED(Link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&File))) &&
      SUCCEEDED(File->Load(Name, STGM_READ)) && SUCCEEDED(Link->GetPath(Target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
      SUCCEEDED(Link->GetWorkingDirectory(Folder, MAX_PATH))) {
    std::printf("target %s\nstart-in %s\n", Utf8(Target).c_str(), Utf8(Folder).c_str());
    Result = 0;
  }
  if (File != nullptr) File->Release();
  if (Link != nullptr) Link->Release();
  CoUninitialize();
  return Result;
}

// The icon group's directory as the resource holds it.
#pragma pack(push, 2)
struct TGroupEntry {
  BYTE Width, Height, Colours, Reserved;
  WORD Planes, BitCount;
  DWORD Bytes;
  WORD Id;
};
#pragma pack(pop)

int PrintResources(const char* Path) {
  HMODULE Module = LoadLibraryExA(Path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (Module == nullptr) return 1;
  HRSRC Group = FindResourceA(Module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
  if (Group != nullptr) {
    const auto* Dir = static_cast<const WORD*>(LockResource(LoadResource(Module, Group)));
    const auto* Entries = reinterpret_cast<const TGroupEntry*>(Dir + 3);
    for (WORD I = 0; I < Dir[2]; ++I) {
      const int Side = Entries[I].Width == 0 ? 256 : Entries[I].Width;
      // The image Windows picks for that size, as the shell and the tray load it.
      int Picked = 0;
      if (HICON Icon = static_cast<HICON>(LoadImageA(Module, MAKEINTRESOURCEA(1), IMAGE_ICON, Side, Side, 0))) {
        ICONINFO Info{};
        BITMAP Bits{};
        if (GetIconInfo(Icon, &Info) && GetObjectA(Info.hbmColor, sizeof Bits, &Bits)) Picked = Bits.bmWidth;
        if (Info.hbmColor != nullptr) DeleteObject(Info.hbmColor);
        if (Info.hbmMask != nullptr) DeleteObject(Info.hbmMask);
        DestroyIcon(Icon);
      }
      std::printf("icon %d %d\n", Side, Picked);
    }
  }
  FreeLibrary(Module);
  DWORD Ignored = 0;
  const DWORD Size = GetFileVersionInfoSizeA(Path, &Ignored);
  std::string Info(Size, '\0');
  if (Size != 0 && GetFileVersionInfoA(Path, 0, Size, Info.data())) {
    VS_FIXEDFILEINFO* Fixed = nullptr;
    UINT Length = 0;
    if (VerQueryValueA(Info.data(), "\\", reinterpret_cast<void**>(&Fixed), &Length) && Fixed != nullptr) {
      std::printf("version %d.%d.%d.%d\n", HIWORD(Fixed->dwFileVersionMS), LOWORD(Fixed->dwFileVersionMS),
                  HIWORD(Fixed->dwFileVersionLS), LOWORD(Fixed->dwFileVersionLS));
    }
    char* Text = nullptr;
    if (VerQueryValueA(Info.data(), "\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&Text),
                       &Length) &&
        Text != nullptr) {
      std::printf("product-version %s\n", Text);
    }
  }
  Module = LoadLibraryExA(Path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  char Message[256] = "";
  const char* Probe[] = {"probe"};
  if (FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, Module, 1,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), Message, sizeof Message,
                     reinterpret_cast<va_list*>(const_cast<char**>(Probe))) > 0) {
    std::printf("event-message %s\n", Message);
  }
  if (HRSRC Manifest = FindResourceA(Module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))) {  // RT_MANIFEST
    const auto* Text = static_cast<const char*>(LockResource(LoadResource(Module, Manifest)));
    std::fwrite(Text, 1, SizeofResource(Module, Manifest), stdout);
    std::printf("\n");
  }
  FreeLibrary(Module);
  return 0;
}

int ParamChange(const char* Name) {
  SC_HANDLE Manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE Service = Manager != nullptr ? OpenServiceA(Manager, Name, SERVICE_PAUSE_CONTINUE) : nullptr;
  SERVICE_STATUS Status{};
  const bool Done = Service != nullptr && ControlService(Service, SERVICE_CONTROL_PARAMCHANGE, &Status);
  if (Service != nullptr) CloseServiceHandle(Service);
  if (Manager != nullptr) CloseServiceHandle(Manager);
  return Done ? 0 : 1;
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
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return CloseTitled(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "shortcut") == 0) return PrintShortcut(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "resources") == 0) return PrintResources(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "paramchange") == 0) return ParamChange(argv[2]);
  std::fprintf(stderr,
               "usage: wintool text TITLE | count TITLE | icon TIP | close TITLE | shortcut LNK | resources EXE |\n"
               "       forget | broadcast MESSAGE | endsession | paramchange SERVICE\n");
  return 2;
}
