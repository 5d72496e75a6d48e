// A service on Linux: systemd starts it with nothing to connect to (its
// notices go through NotifyServiceManager, its folder is the unit's
// WorkingDirectory), and its log of services is standard error, which the
// journal takes with each line's priority.
#include <cstdio>
#include <string>

#include "platform/Journal.h"
#include "platform/System.h"

void sys::ConnectServiceManager() {}

void sys::ReportServiceEvent(TPriority Priority, const std::string& Text) {
  const std::string Line = JournalLines(Text + "\n", Priority);
  std::fwrite(Line.data(), 1, Line.size(), stderr);
  std::fflush(stderr);
}

// systemd reads the exit code itself.
void sys::ServiceStopped(int) {}
