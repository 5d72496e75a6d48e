// The service on Win32: the service control manager's dispatcher on a thread
// of its own, the service's status as the manager expects it, the manager's
// requests passed to the loop, the service's folder %ProgramData%\Vellarix,
// and the event log.
//
// The program's one thread stays the loop's: the dispatcher's thread only
// reports states and posts the manager's requests to the loop
// (PostFromThread), which handles them as it handles a close request.
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Forms.h"
#include "platform/System.h"
#include "platform/win32/Text.h"
#include "platform/win32/Win32.h"

// clang-format off
#include <winsvc.h>
#include <shlobj.h>
// clang-format on

namespace {

// The name the service reports under and the event log's source. A service
// of its own process may be installed under any name: the manager does not
// check this one.
constexpr wchar_t kServiceName[] = L"Vellarix";

// How long the manager is told a start or a stop may take before the next
// report. A stop waits for outputs at most the writer's 2 s grace.
constexpr DWORD kStartWaitHint = 30000;
constexpr DWORD kStopWaitHint = 10000;
// How long the dispatcher may take to call the service's main function.
constexpr DWORD kConnectMillis = 30000;

std::mutex StatusLock;
SERVICE_STATUS_HANDLE StatusHandle = nullptr;
SERVICE_STATUS Status{};
bool Managed = false;

HANDLE Started = nullptr;  // set when the service's main function ran, or the dispatcher failed
DWORD DispatchError = 0;   // why the dispatcher could not start

// Reports State. A pending state counts its reports up, so the manager sees
// progress; the others have none. A running service takes stop, shutdown
// and parameter-change requests; a pending one none.
void Report(DWORD State, DWORD WaitHint, DWORD ExitCode = NO_ERROR) {
  const std::lock_guard<std::mutex> Held(StatusLock);
  if (StatusHandle == nullptr || Status.dwCurrentState == SERVICE_STOPPED) return;
  const bool Pending = State == SERVICE_START_PENDING || State == SERVICE_STOP_PENDING;
  Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  Status.dwControlsAccepted =
      State == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
  Status.dwCheckPoint = Pending ? (Status.dwCurrentState == State ? Status.dwCheckPoint + 1 : 1) : 0;
  Status.dwCurrentState = State;
  Status.dwWaitHint = Pending ? WaitHint : 0;
  // A nonzero exit code of the program's own is a service-specific one.
  Status.dwWin32ExitCode = ExitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  Status.dwServiceSpecificExitCode = ExitCode;
  SetServiceStatus(StatusHandle, &Status);
}

// On the dispatcher's thread. A stop or the system's shutdown is the close
// request of any other end; a change of parameters reads the configuration
// again. The loop carries both out.
DWORD WINAPI Control(DWORD Code, DWORD, void*, void*) {
  switch (Code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, kStopWaitHint);
      sys::PostFromThread([] { Application->CloseRequested(); });
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE: sys::PostFromThread([] { Application->ReloadRequested(); }); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// On a thread of the dispatcher's: registers the control handler, reports
// the start and returns; the service goes on in the loop.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE Handle = RegisterServiceCtrlHandlerExW(kServiceName, Control, nullptr);
  {
    const std::lock_guard<std::mutex> Held(StatusLock);
    StatusHandle = Handle;
    if (Handle == nullptr) DispatchError = GetLastError();
  }
  if (Handle != nullptr) Report(SERVICE_START_PENDING, kStartWaitHint);
  SetEvent(Started);
}

// Runs the dispatcher until the service reports it has stopped.
DWORD WINAPI Dispatcher(void*) {
  SERVICE_TABLE_ENTRYW Table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(Table)) {
    DispatchError = GetLastError();
    SetEvent(Started);
  }
  return 0;
}

// %ProgramData%\Vellarix, where the installer puts Vellarix.Ini.
std::wstring ServiceFolder() {
  wchar_t* Data = nullptr;
  std::wstring Folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &Data)) && Data != nullptr) {
    Folder = std::wstring(Data) + L"\\Vellarix";
  }
  CoTaskMemFree(Data);
  return Folder;
}

HANDLE EventSource() {
  static const HANDLE Source = RegisterEventSourceW(nullptr, kServiceName);
  return Source;
}

}  // namespace

void sys::ConnectServiceManager() {
  auto Failed = [](const std::string& What, DWORD Code) {
    return What + ": " + TrimmedSystemText(SystemErrorText(static_cast<int>(Code))) + " (" + std::to_string(Code) + ")";
  };
  Started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE Thread = Started != nullptr ? CreateThread(nullptr, 0, Dispatcher, nullptr, 0, nullptr) : nullptr;
  if (Thread == nullptr) throw EOutOfResources(Failed("Cannot connect to the service manager", GetLastError()));
  CloseHandle(Thread);
  if (WaitForSingleObject(Started, kConnectMillis) != WAIT_OBJECT_0) {
    throw Exception("The service manager did not start the service in time");
  }
  DWORD Error;
  {
    const std::lock_guard<std::mutex> Held(StatusLock);
    Error = StatusHandle == nullptr ? DispatchError : NO_ERROR;
  }
  if (Error != NO_ERROR) {
    // Started otherwise (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): --service
    // is for the service manager's command line only.
    throw Exception(Failed("Not started by the service manager", Error));
  }
  Managed = true;
  // The manager starts a service in the system's folder; this one lives in
  // the folder of its configuration.
  const std::wstring Folder = ServiceFolder();
  if (Folder.empty()) throw Exception("The system names no folder for program data (%ProgramData%)");
  if (!SetCurrentDirectoryW(Folder.c_str())) {
    throw Exception(Failed("Cannot enter the service's folder " + Utf8(Folder), GetLastError()));
  }
}

bool sys::ServiceManaged() { return Managed; }

// "READY=1": running, taking requests; "STOPPING=1": the loop has ended and
// the shutdown runs (the job log's lines, the outputs' grace).
void sys::NotifyServiceManager(const std::string& State) {
  if (!Managed) return;
  if (State == "READY=1")
    Report(SERVICE_RUNNING, 0);
  else if (State == "STOPPING=1")
    Report(SERVICE_STOP_PENDING, kStopWaitHint);
}

// The manager runs the service's failure actions when the exit code is not 0.
void sys::ServiceStopped(int ExitCode) {
  if (Managed) Report(SERVICE_STOPPED, 0, static_cast<DWORD>(ExitCode));
}

// One entry of the Application log, of the source "Vellarix", event 1, whose
// message (the executable's message table) is the text itself. Lost when the
// log cannot take it.
void sys::ReportServiceEvent(TPriority Priority, const std::string& Text) {
  const HANDLE Source = EventSource();
  if (Source == nullptr) return;
  const WORD Type = Priority == TPriority::Error     ? EVENTLOG_ERROR_TYPE
                    : Priority == TPriority::Warning ? EVENTLOG_WARNING_TYPE
                                                     : EVENTLOG_INFORMATION_TYPE;
  const std::wstring Wide = sys::Wide(Text);
  const wchar_t* Strings[] = {Wide.c_str()};
  ReportEventW(Source, Type, 0, 1, nullptr, 1, 0, Strings, nullptr);
}
