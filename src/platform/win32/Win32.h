// The system's headers, as the Win32 realisation includes them: every file of
// this folder includes them through here, and no file outside it does (the
// Windows tests of the socket component excepted).
//
// The platform layer has names of its own that the system's headers define
// as macros: the methods MessageBox and the function SendMessage, and the
// constants of namespace platform (WM_APP, the mouse messages, MB_, ID, NIM_
// and NIF_ values), which hold the same values as the system's. The macros
// are removed here so those names stay usable; the system's calls are named
// with their W suffix (MessageBoxW, SendMessageW), as every name and text
// goes to the system in UTF-16 (Text.h).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#undef MessageBox
#undef SendMessage
#undef WM_APP
#undef WM_MOUSEMOVE
#undef WM_LBUTTONDOWN
#undef WM_LBUTTONUP
#undef WM_LBUTTONDBLCLK
#undef WM_RBUTTONDOWN
#undef WM_RBUTTONUP
#undef WM_RBUTTONDBLCLK
#undef MB_OK
#undef MB_OKCANCEL
#undef MB_ICONERROR
#undef IDOK
#undef IDCANCEL
#undef NIM_ADD
#undef NIM_MODIFY
#undef NIM_DELETE
#undef NIF_MESSAGE
#undef NIF_ICON
#undef NIF_TIP
