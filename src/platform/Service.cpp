/*
 * Errors become service-log lines of caption and text, every message box answers cancel, and icon
 * requests report success while showing nothing.
 */
#include "platform/Service.h"

#include "platform/Journal.h"
#include "platform/System.h"

void TServiceDisplay::ShowError(const std::string& Text, const std::string& Caption) {
  sys::ReportServiceEvent(TPriority::Error, Caption + ": " + Text);
}

int TServiceDisplay::MessageBox(const std::string&, const std::string&, unsigned) { return platform::IDCANCEL; }

bool TServiceShell::NotifyIcon(uint32_t, const platform::NOTIFYICONDATA&) { return true; }
