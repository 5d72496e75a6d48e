// One message box at a time. A box runs a loop of its own, and that loop goes
// on handling the program's events: an error or a question raised meanwhile
// must not open a box inside the open one (boxes would pile up until the
// stack runs out, and an answer given to an older box would come too late).
#pragma once

#include <functional>
#include <string>

class TMessageDisplay;

class TBoxGate {
 public:
  // Display gives the display in use at each call.
  explicit TBoxGate(std::function<TMessageDisplay&()> Display);

  // Every error goes to the display's record (NoteError). While no box is
  // open it gets a box of its own, opened now, or from the loop right after
  // when the display cannot open one from here. While a box is open it is
  // only counted: when the box closes, one box tells how many came and shows
  // the last of them; what comes while that box is open is told by the next.
  void ShowError(const std::string& Text, const std::string& Caption);

  // A question. While a box is open no second one opens: the open box comes
  // to the front and the caller gets IDCANCEL, confirming nothing. Errors
  // that came while the question was open are told from the loop after the
  // answer is returned, so an answer that ends the program is never held up.
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags);

  // A box is open, or about to open from the loop.
  bool Busy() const { return FBusy; }

 private:
  void Show(const std::string& Text, const std::string& Caption);
  void TellMissed();
  std::function<TMessageDisplay&()> FDisplay;
  bool FBusy = false;
  unsigned FMissed = 0;  // errors counted since the open box opened
  std::string FLastText, FLastCaption;
};

// The text of the box that tells of Count errors that came while another box
// was open, Last being the last of them.
std::string MissedErrorsText(unsigned Count, const std::string& Last);
