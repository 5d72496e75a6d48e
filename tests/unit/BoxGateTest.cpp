// One message box at a time: a fake display whose boxes run "their own
// loop" by calling back into the application, as a real box's loop hands
// the program's events on while it is open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Forms.h"

using namespace platform;

namespace {

class TReenteringDisplay : public TMessageDisplay {
 public:
  TReenteringDisplay() { Application->SetMessageDisplay(this); }
  ~TReenteringDisplay() override { Application->SetMessageDisplay(nullptr); }

  void ShowError(const std::string& Text, const std::string& Caption) override {
    Boxes.push_back(Caption + ": " + Text);
    RunOpen();
  }
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned) override {
    Boxes.push_back(Caption + ": " + Text);
    RunOpen();
    return Answer;
  }
  void NoteError(const std::string& Text, const std::string& Caption) override { Notes.push_back(Caption + ": " + Text); }
  void BringToFront() override { ++Raised; }
  bool CanOpenNow() override { return !Deferring; }
  void Post(std::function<void()> Show) override { Posted.push_back(std::move(Show)); }

  // The loop: runs what was posted, in order.
  void RunPosted() {
    while (!Posted.empty()) {
      auto Next = std::move(Posted.front());
      Posted.erase(Posted.begin());
      Next();
    }
  }

  // What the open box's loop does, one entry for each box opened.
  std::vector<std::function<void()>> WhileOpen;
  std::vector<std::string> Boxes, Notes;
  std::vector<std::function<void()>> Posted;
  int Open = 0, MostOpen = 0, Raised = 0;
  int Answer = IDOK;
  bool Deferring = false;

 private:
  void RunOpen() {
    MostOpen = std::max(MostOpen, ++Open);
    const size_t Index = Boxes.size() - 1;
    if (Index < WhileOpen.size() && WhileOpen[Index]) WhileOpen[Index]();
    --Open;
  }
};

void RaiseError(const std::string& Message) {
  Application->HandleException(std::make_exception_ptr(Exception(Message)));
}

std::string Title() { return Application->Title() + ": "; }

int AskToEnd() { return Application->MessageBox("Terminate program ?", "Tolvane", MB_OKCANCEL); }

}  // namespace

// Errors while a box is open get no box of their own but are all recorded;
// one box tells of them when it closes, and errors during that box are told
// by the next.
TEST(BoxGate, ErrorsWhileABoxIsOpenAreCountedAndToldByOneBoxAfterIt) {
  TReenteringDisplay Display;
  Display.WhileOpen = {[] {
                         for (int I = 1; I <= 300; ++I) RaiseError("Error " + std::to_string(I));
                         EXPECT_EQ(AskToEnd(), IDCANCEL);
                       },
                       [] { RaiseError("Late"); }};
  RaiseError("File access denied");
  EXPECT_EQ(Display.MostOpen, 1);
  EXPECT_EQ(Display.Raised, 1);
  ASSERT_EQ(Display.Boxes.size(), 3u);
  EXPECT_EQ(Display.Boxes[0], Title() + "File access denied.");
  EXPECT_EQ(Display.Boxes[1],
            Title() + "300 more errors came while the previous message was open. The last one:\n\nError 300.");
  EXPECT_EQ(Display.Boxes[2], Title() + "1 more error came while the previous message was open:\n\nLate.");
  ASSERT_EQ(Display.Notes.size(), 302u);
  EXPECT_EQ(Display.Notes[0], Title() + "File access denied.");
  EXPECT_EQ(Display.Notes[150], Title() + "Error 150.");
  EXPECT_TRUE(Display.Posted.empty());

  // All told: the next error opens a box of its own again.
  RaiseError("Again");
  EXPECT_EQ(Display.Boxes.back(), Title() + "Again.");
}

// A second question while one is open: the open box comes to the front and
// the second caller is told "not confirmed"; the open box's answer stands.
// Errors that came meanwhile are told from the loop, after the answer.
TEST(BoxGate, ASecondQuestionRaisesTheOpenBoxAndConfirmsNothing) {
  TReenteringDisplay Display;
  int Second = 0;
  Display.WhileOpen = {[&] {
    Second = AskToEnd();
    RaiseError("Asynchronous socket error 10054");
  }};
  EXPECT_EQ(AskToEnd(), IDOK);
  EXPECT_EQ(Second, IDCANCEL);
  EXPECT_EQ(Display.Raised, 1);
  EXPECT_EQ(Display.Boxes, std::vector<std::string>{"Tolvane: Terminate program ?"});
  Display.RunPosted();
  ASSERT_EQ(Display.Boxes.size(), 2u);
  EXPECT_EQ(Display.Boxes[1], Title() + "1 more error came while the previous message was open:\n\n"
                                        "Asynchronous socket error 10054.");
  EXPECT_EQ(Display.MostOpen, 1);
  // Nothing is left open: the question is asked again.
  Display.Answer = IDCANCEL;
  EXPECT_EQ(AskToEnd(), IDCANCEL);
  EXPECT_EQ(Display.Boxes.back(), "Tolvane: Terminate program ?");
}

// Where no box can open (inside an event library's handler), the first error's
// box opens from the loop; errors until then are counted towards its summary.
TEST(BoxGate, AnErrorWhereNoBoxCanOpenIsShownFromTheLoop) {
  TReenteringDisplay Display;
  Display.Deferring = true;
  RaiseError("File access denied");
  RaiseError("File access denied");
  EXPECT_TRUE(Display.Boxes.empty());
  EXPECT_EQ(Display.Notes.size(), 2u);
  EXPECT_EQ(AskToEnd(), IDCANCEL);  // a box is on its way: no question now
  Display.Deferring = false;
  Display.RunPosted();
  EXPECT_EQ(Display.Boxes, (std::vector<std::string>{
                               Title() + "File access denied.",
                               Title() + "1 more error came while the previous message was open:\n\nFile access denied."}));
  EXPECT_EQ(Display.MostOpen, 1);
}
