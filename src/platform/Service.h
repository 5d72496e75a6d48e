// A service of the system's service manager (the --service argument): nobody
// sits at a desktop for it. It shows no notification-area icon and opens no
// message box; every error goes to the system's log of services (on Windows
// the event log, on Linux standard error, which the journal takes) and to
// the application's OnError, and a question finds nobody to confirm it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Forms.h"
#include "platform/Shell.h"

// Errors as lines of the system's log of services; no box.
class TServiceDisplay final : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override;
  // Nobody answers: nothing is confirmed.
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) override;
};

// A notification area nobody sees: every request is carried out and nothing
// is shown.
class TServiceShell final : public TShell {
 public:
  bool NotifyIcon(uint32_t Message, const platform::NOTIFYICONDATA& Data) override;
};
