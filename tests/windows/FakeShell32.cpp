// A stand-in for shell32.dll, loaded by vellarix.exe in place of the system's
// (the prefix's DLL override "shell32=native" for that program, with this DLL
// beside it): a shell whose notification area comes up late, as at the start
// of a logon. It refuses every add for VX_LATE_TRAY_MS milliseconds (default
// 3000) after the program loaded it, then takes every request. Each request
// is a line of the file VX_LATE_TRAY_LOG: "add refused", "add TIP", "modify
// TIP", "delete". The program imports nothing else from shell32.
// clang-format off
#define Shell_NotifyIconW Shell_NotifyIconW_OfTheSystem
#include <windows.h>
#include <shellapi.h>
#undef Shell_NotifyIconW
// clang-format on

#include <cstdio>
#include <cstdlib>

namespace {

const DWORD Loaded = GetTickCount();

void Note(const char* What, const wchar_t* Tip) {
  const char* Name = std::getenv("VX_LATE_TRAY_LOG");
  if (Name == nullptr) return;
  if (FILE* Log = std::fopen(Name, "ab")) {
    char Text[128] = "";
    if (Tip != nullptr) WideCharToMultiByte(CP_UTF8, 0, Tip, -1, Text, sizeof Text, nullptr, nullptr);
    std::fprintf(Log, Tip != nullptr ? "%s %s\n" : "%s\n", What, Text);
    std::fclose(Log);
  }
}

}  // namespace

extern "C" __declspec(dllexport) BOOL WINAPI Shell_NotifyIconW(DWORD Message, PNOTIFYICONDATAW Data) {
  const char* Late = std::getenv("VX_LATE_TRAY_MS");
  const DWORD Wait = Late != nullptr ? static_cast<DWORD>(std::atoi(Late)) : 3000;
  switch (Message) {
    case NIM_ADD:
      if (GetTickCount() - Loaded < Wait) {
        Note("add refused", nullptr);
        return FALSE;
      }
      Note("add", Data->szTip);
      return TRUE;
    case NIM_MODIFY: Note("modify", Data->szTip); return TRUE;
    case NIM_DELETE: Note("delete", nullptr); return TRUE;
    default: return FALSE;
  }
}
