/*
 * Guards boxes with FBusy: ShowError and MessageBox set it before a box opens and clear it when
 * the box closes, even on a throw. Errors that arrive in between only raise FMissed and overwrite
 * the last text and caption. Show and TellMissed drain that count into summary boxes.
 */
#include "platform/BoxGate.h"

#include <utility>

#include "platform/Forms.h"

TBoxGate::TBoxGate(std::function<TMessageDisplay&()> Display) : FDisplay(std::move(Display)) {}

void TBoxGate::ShowError(const std::string& Text, const std::string& Caption) {
  TMessageDisplay& Display = FDisplay();
  Display.NoteError(Text, Caption);
  // The error already reached the display's record above; only its box is skipped.
  if (FBusy) {
    ++FMissed;
    FLastText = Text;
    FLastCaption = Caption;
    return;
  }
  // Set before posting too, so errors that arrive before the posted box opens are counted instead
  // of getting boxes of their own.
  FBusy = true;
  if (Display.CanOpenNow()) {
    Show(Text, Caption);
  } else {
    Display.Post([this, Text, Caption] { Show(Text, Caption); });
  }
}

int TBoxGate::MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) {
  TMessageDisplay& Display = FDisplay();
  if (FBusy) {
    Display.BringToFront();
    return platform::IDCANCEL;
  }
  FBusy = true;
  int Result;
  try {
    Result = Display.MessageBox(Text, Caption, Flags);
  } catch (...) {
    FBusy = false;
    throw;
  }
  FBusy = false;
  if (FMissed > 0) FDisplay().Post([this] { TellMissed(); });
  return Result;
}

// With FBusy set: the box, then one box for each round of errors that came
// while the one before was open.
void TBoxGate::Show(const std::string& Text, const std::string& Caption) {
  try {
    FDisplay().ShowError(Text, Caption);
    while (FMissed > 0) {
      const std::string Summary = MissedErrorsText(FMissed, FLastText);
      const std::string SummaryCaption = FLastCaption;
      // Cleared before the summary opens, so errors that come while it is open start the next
      // round.
      FMissed = 0;
      FDisplay().ShowError(Summary, SummaryCaption);
    }
  } catch (...) {
    FBusy = false;
    throw;
  }
  FBusy = false;
}

// From the loop, after a question: a box opened since tells them itself.
void TBoxGate::TellMissed() {
  if (FBusy || FMissed == 0) return;
  FBusy = true;
  const std::string Summary = MissedErrorsText(FMissed, FLastText);
  const std::string Caption = FLastCaption;
  FMissed = 0;
  Show(Summary, Caption);
}

std::string MissedErrorsText(unsigned Count, const std::string& Last) {
  // Count 3 with Last "Disk full" gives the head "3 more errors came while the previous message
  // was open. The last one:", a blank line, then "Disk full".
  const std::string Head = Count == 1 ? "1 more error came while the previous message was open:"
                                      : std::to_string(Count) +
                                            " more errors came while the previous message was open. The last one:";
  return Head + "\n\n" + Last;
}
