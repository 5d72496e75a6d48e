#include "app/ServiceStatus.h"

#include "platform/Env.h"
#include "platform/Forms.h"

namespace {
constexpr unsigned kJobNoticeMillis = 1000;
}  // namespace

TServiceStatus::TServiceStatus() : FManaged(Application->ServiceManaged()) {}

TServiceStatus::~TServiceStatus() = default;

void TServiceStatus::SetListening(const std::string& Where) {
  FListening = Where;
  Send();
}

void TServiceStatus::JobEnded(unsigned Jobs, bool Delivered) noexcept {
  FJobs = Jobs;
  if (!Delivered) ++FLost;
  if (!FManaged || FTimer) return;
  try {
    FTimer = TEnv::Current().NewTimer();
    FTimer->OnTimer = [this](TObject*) { Send(); };
    FTimer->SetInterval(kJobNoticeMillis);
    FTimer->SetEnabled(true);
  } catch (...) {
    // No timer: the counts go with the next notice.
    FTimer.reset();
  }
}

void TServiceStatus::SetError(const std::string& Text) {
  FError = Text;
  Send();
}

std::string TServiceStatus::Text() const {
  std::string Line = FListening == "none" ? "Not listening" : "Listening on " + FListening;
  Line += "; " + std::to_string(FJobs) + (FJobs == 1 ? " job" : " jobs");
  if (FLost > 0) Line += ", " + std::to_string(FLost) + " not delivered";
  if (!FError.empty()) Line += "; last error: " + FError;
  return Line;
}

void TServiceStatus::Send() noexcept {
  if (!FManaged) return;
  // A notice of the job counts that was due goes with this one. The timer
  // may be the caller, which may destroy it.
  FTimer.reset();
  try {
    Application->NotifyServiceManager("STATUS=" + Text());
  } catch (...) {
    // No memory for the line: the manager shows the last one.
  }
}
