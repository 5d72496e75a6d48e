#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <vector>

#include "app/Main.h"
#include "app/TrayIcon.h"
#include "platform/Shell.h"
#include "unit/Fakes.h"
#include "unit/TestSupport.h"

using namespace platform;

namespace {

// A shell that records every request and refuses those it is told to.
class FakeShell : public TShell {
 public:
  FakeShell() { TShell::SetCurrent(this); }
  ~FakeShell() override { TShell::SetCurrent(nullptr); }
  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override {
    Calls += "AMD"[Message];
    Last = Data;
    if (!Refuse.empty()) {
      const bool Refused = Refuse.front();
      Refuse.pop_front();
      return !Refused;
    }
    return true;
  }
  std::string Calls;  // one letter per request: A add, M modify, D delete
  std::deque<bool> Refuse;
  NOTIFYICONDATA Last{};
};

// An icon with a picture of two pixels.
struct Picture : TIcon {
  Picture() {
    static const char* const Row[] = {"#."};
    SetImage(IconImageFromRows(Row, 1));
  }
};

}  // namespace

TEST(TrayIcon, UpdatesFollowTheTwoStateTable) {
  FakeShell Shell;
  const Picture Pic;
  const TIcon None;
  // Each step: an action, the shell's answer (true refuses), the requests
  // expected, the error expected and FAdded afterwards.
  struct Step {
    std::function<void(TTrayIcon&)> Do;
    bool Refuse;
    const char* Calls;
    const char* Error;
    bool Added;
  };
  auto Tip = [](std::string T) { return [T](TTrayIcon& I) { I.SetTip(T); }; };
  auto Vis = [](bool V) { return [V](TTrayIcon& I) { I.SetVisible(V); }; };
  auto Ico = [](const TIcon* P) { return [P](TTrayIcon& I) { I.SetIcon(P); }; };
  const Step Steps[] = {
      {Tip("t"), false, "", nullptr, false},          // no picture: no call
      {Vis(true), false, "", nullptr, false},         // the current value: nothing at all
      {Ico(&Pic), true, "A", "Add tray icon failure", false},
      {Tip("t"), false, "A", nullptr, true},
      {Tip("t"), false, "M", nullptr, true},          // the same text modifies again
      {Tip("u"), true, "M", "Modify tray icon failure", true},
      {Vis(false), false, "D", nullptr, false},
      {Ico(&Pic), false, "", nullptr, false},         // hidden: not shown
      {Vis(true), false, "A", nullptr, true},         // an add, not a modify
      {Ico(&None), true, "D", "Delete tray icon failure", true},
      {Ico(nullptr), false, "D", nullptr, false},
      {Ico(&Pic), false, "A", nullptr, true},
      {Vis(false), true, "D", "Delete tray icon failure", true},
      {Vis(true), false, "M", nullptr, true},         // after a refused delete: a modify
  };
  TTrayIcon Icon(nullptr);
  EXPECT_EQ(Shell.Calls, "");  // construction makes no call
  int N = 0;
  for (const Step& S : Steps) {
    SCOPED_TRACE("step " + std::to_string(N++));
    Shell.Calls.clear();
    Shell.Refuse = {S.Refuse};
    try {
      S.Do(Icon);
      EXPECT_EQ(S.Error, nullptr) << "no error raised";
    } catch (const ETrayIconException& E) {
      EXPECT_STREQ(E.Message().c_str(), S.Error ? S.Error : "(none expected)");
    }
    EXPECT_EQ(Shell.Calls, S.Calls);
    EXPECT_EQ(Icon.Added(), S.Added);
  }
}

// A shell that comes up late, as at the start of a logon: it refuses adds
// for a while, and may announce itself meanwhile; its waits pass on a fake
// clock.
class LateShell : public FakeShell {
 public:
  unsigned StartRetryMillis() const override { return 60000; }
  void AwaitShell(unsigned Millis) override {
    Waits.push_back(Millis);
    Env.Now += Announce != 0 && Announce - Env.Now < Millis ? Announce - Env.Now : Millis;
  }
  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override {
    Tips.push_back(Data.szTip);
    return FakeShell::NotifyIcon(Message, Data) && (Message != NIM_ADD || Env.Now >= ReadyAt);
  }
  FakeEnv Env;
  uint32_t ReadyAt = 0;   // adds are refused before this moment
  uint32_t Announce = 0;  // when the shell announces itself; 0: never
  std::vector<unsigned> Waits;
  std::vector<std::string> Tips;
};

TEST(TrayIcon, AFirstAddIsTriedAgainWhileTheShellComesUp) {
  const Picture Pic;
  struct Case {
    const char* Name;
    uint32_t ReadyAt, Announce;
    const char* Calls;
    std::vector<unsigned> Waits;
    bool Added;
  } Cases[] = {
      {"ready at once", 0, 0, "A", {}, true},
      {"ready after 2.5 s", 2500, 0, "AAAA", {1000, 1000, 1000}, true},
      {"announced at 2.5 s", 2500, 2500, "AAAA", {1000, 1000, 1000}, true},
      {"announced at 0.3 s", 300, 300, "AA", {1000}, true},
      {"never", UINT32_MAX, 0, nullptr, std::vector<unsigned>(60, 1000), false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    RecordingDisplay Display;
    LateShell Shell;
    Shell.ReadyAt = C.ReadyAt;
    Shell.Announce = C.Announce;
    TTrayIcon Icon(nullptr);
    try {
      Icon.SetIcon(&Pic);
      EXPECT_TRUE(C.Added) << "no error raised";
    } catch (const ETrayIconException& E) {
      EXPECT_FALSE(C.Added);
      EXPECT_EQ(E.Message(), "Add tray icon failure");
      EXPECT_EQ(Shell.Env.Now, 60000u) << "given up before the time";
    }
    if (C.Calls != nullptr) {
      EXPECT_EQ(Shell.Calls, C.Calls);
    }
    EXPECT_EQ(Shell.Waits, C.Waits);
    EXPECT_EQ(Icon.Added(), C.Added);
    Shell.Calls.clear();
  }
  // Once the shell has taken an icon, a refusal stands at once.
  LateShell Shell;
  TTrayIcon Icon(nullptr);
  Icon.SetIcon(&Pic);
  Icon.SetVisible(false);
  Shell.ReadyAt = UINT32_MAX;
  EXPECT_THROW(Icon.SetVisible(true), ETrayIconException);
  EXPECT_EQ(Shell.Calls, "ADA");
  EXPECT_TRUE(Shell.Waits.empty());
}

TEST(TrayIcon, AShellThatRestartsGetsTheIconBackAsLastGiven) {
  LateShell Shell;
  const Picture Pic;
  TTrayIcon Icon(nullptr);
  Shell.Restarted();  // nothing held yet
  Icon.SetIcon(&Pic);
  Icon.SetTip("second");
  Shell.Tips.clear();
  Shell.Restarted();
  EXPECT_EQ(Shell.Calls, "AMA");
  EXPECT_EQ(Shell.Tips, std::vector<std::string>{"second"});
  EXPECT_EQ(Shell.Last.hWnd, Icon.WindowHandle());
  Shell.Refuse = {true};
  Shell.Restarted();  // refused: kept for the next time
  Shell.Restarted();
  EXPECT_EQ(Shell.Calls, "AMAAA");
  Icon.SetVisible(false);
  Shell.Restarted();  // removed: not brought back
  EXPECT_EQ(Shell.Calls, "AMAAAD");
}

// A shell that tells its age: an icon added while it is young is added
// afresh, once, when it has settled; a shell whose age is unknown or that has
// settled gets no second add.
TEST(TrayIcon, AnIconAddedWhileTheShellIsYoungIsAddedAfreshOnceItHasSettled) {
  class AgedShell : public FakeShell {
   public:
    std::optional<uint32_t> ShellAgeMillis() override { return Age; }
    std::optional<uint32_t> Age;
  };
  const Picture Pic;
  struct Case {
    const char* Name;
    std::optional<uint32_t> Age;
    unsigned Interval;  // 0: no fresh add due
  } Cases[] = {
      {"age unknown", std::nullopt, 0},
      {"3 s old", 3000, TShell::kSettleMillis - 3000},
      {"just up", 0, TShell::kSettleMillis},
      {"settled", TShell::kSettleMillis, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    FakeEnv Env;
    AgedShell Shell;
    Shell.Age = C.Age;
    TTrayIcon Icon(nullptr);
    Icon.SetIcon(&Pic);
    Icon.SetTip("Tolvane");  // a modify schedules nothing more
    EXPECT_EQ(Shell.Calls, "AM");
    if (C.Interval == 0) {
      EXPECT_TRUE(Env.Live.empty());
      continue;
    }
    ASSERT_EQ(Env.OnlyTimer().Interval, C.Interval);
    EXPECT_TRUE(Env.OnlyTimer().Enabled);
    Env.TickAll();
    EXPECT_EQ(Shell.Calls, "AMDA");
    EXPECT_STREQ(Shell.Last.szTip, "Tolvane");  // as last given
    EXPECT_TRUE(Env.Live.empty());  // once
    EXPECT_TRUE(Icon.Added());
  }
  // A restart of the shell makes it young again; an icon taken out meanwhile
  // is not brought back.
  FakeEnv Env;
  AgedShell Shell;
  TTrayIcon Icon(nullptr);
  Icon.SetIcon(&Pic);
  Shell.Age = 1000;
  Shell.Restarted();
  EXPECT_EQ(Shell.Calls, "AA");
  EXPECT_EQ(Env.OnlyTimer().Interval, TShell::kSettleMillis - 1000);
  Icon.SetVisible(false);
  Env.TickAll();
  EXPECT_EQ(Shell.Calls, "AAD");
  EXPECT_TRUE(Env.Live.empty());
}

TEST(TrayIcon, RecordCarriesTheFixedValuesAndACutTip) {
  FakeShell Shell;
  const Picture Pic;
  TTrayIcon Icon(nullptr);
  Icon.SetIcon(&Pic);
  Icon.SetTip(std::string(70, 'x'));
  const NOTIFYICONDATA& R = Shell.Last;
#ifdef _WIN64
  EXPECT_EQ(R.cbSize, 104u);  // the first version's size on 64-bit Windows
#else
  EXPECT_EQ(R.cbSize, 88u);
#endif
  EXPECT_EQ(R.hWnd, Icon.WindowHandle());
  EXPECT_NE(R.hWnd, 0u);
  EXPECT_EQ(R.uID, 0u);
  EXPECT_EQ(R.uFlags, 7u);
  EXPECT_EQ(R.uCallbackMessage, 32868u);
  EXPECT_EQ(R.hIcon, Icon.Icon()->Handle());
  EXPECT_EQ(std::string(R.szTip), std::string(63, 'x'));
  EXPECT_EQ(Icon.Tip(), std::string(70, 'x'));  // the stored tip stays whole
  Icon.SetVisible(false);
  Icon.Icon()->Assign(nullptr);  // through the object itself: no call
  Icon.SetVisible(true);         // no picture: nothing to show
  EXPECT_EQ(Shell.Calls, "AMD");
}

TEST(TrayIcon, DesigningMakesNoCallAndDestructionRemovesTheIcon) {
  FakeShell Shell;
  const Picture Pic;
  {
    TTrayIcon Icon(nullptr);
    Icon.SetDesigning(true);
    Icon.SetIcon(&Pic);
    EXPECT_EQ(Shell.Calls, "");
  }
  {
    TTrayIcon Icon(nullptr);
    Icon.Icon()->Assign(&Pic);  // loaded directly: shown with the next update
    EXPECT_EQ(Shell.Calls, "");
    Icon.SetTip("t");
  }
  EXPECT_EQ(Shell.Calls, "AD");
  {
    RecordingDisplay Display;
    TTrayIcon Icon(nullptr);
    Icon.SetIcon(&Pic);
    Shell.Refuse = {true};
    // leaving the scope: a refused delete is shown, not thrown
  }
  EXPECT_EQ(Shell.Calls, "ADAD");
}

TEST(TrayIcon, MouseMessagesReachTheirHandlers) {
  FakeShell Shell;
  struct Menu : TPopupMenu {
    Menu() : TPopupMenu(nullptr) {}
    void Popup(int, int) override { Log += "P"; }
    std::string Log;
  } Popup;
  TTrayIcon Icon(nullptr);
  std::string Log;
  auto Button = [](TMouseButton B) { return B == mbLeft ? "l" : "r"; };
  Icon.OnMouseMove = [&] { Log += "M"; };
  Icon.OnMouseDown = [&](TMouseButton B) { Log += std::string("d") + Button(B); };
  Icon.OnMouseUp = [&](TMouseButton B) { Log += std::string("u") + Button(B); };
  Icon.OnDblClick = [&](TMouseButton B) { Log += std::string("c") + Button(B); };
  const struct {
    intptr_t LParam;
    const char* Log;
  } Cases[] = {{512, "M"}, {513, "dl"}, {514, "ul"}, {515, "cl"}, {516, "dr"}, {517, "ur"}, {518, "cr"},
               {511, ""},  {519, ""},   {520, ""},   {521, ""},   {0, ""}};
  for (const auto& C : Cases) {
    Log.clear();
    EXPECT_EQ(SendMessage(Icon.WindowHandle(), 32868, 0, C.LParam), 0);
    EXPECT_EQ(Log, C.Log) << "lParam " << C.LParam;
  }
  SendMessage(Icon.WindowHandle(), 32868, 0, 516);  // no menu assigned: only the press
  EXPECT_EQ(Popup.Log, "");
  Icon.PopupMenu = &Popup;
  Log.clear();
  SendMessage(Icon.WindowHandle(), 32868, 0, 516);
  EXPECT_EQ(Log + Popup.Log, "drP");  // the press first, then the menu
  Icon.OnMouseDown = nullptr;
  SendMessage(Icon.WindowHandle(), 32868, 0, 513);  // no handler: nothing
}

TEST(TrayIcon, ExitCommandAsksAndClosesOnlyOnOk) {
  FakeShell Shell;
  RecordingDisplay Display;
  TempDir Dir;
  WriteFile(Dir / "Vellarix.Ini", "[Sock]\nPort=0\n");
  const auto Previous = std::filesystem::current_path();
  std::filesystem::current_path(Dir.Path());
  TMainForm* Form = nullptr;
  Application->CreateForm(Form);
  std::filesystem::current_path(Previous);
  EXPECT_TRUE(Display.Shown.empty());
  EXPECT_EQ(Form->Caption, "0");
  ASSERT_EQ(Application->MainForm(), Form);
  EXPECT_EQ(Shell.Calls, "A");  // the icon shows while the form is built
  for (intptr_t Click : {515, 518}) {  // left and right double click
    Display.Answer = IDCANCEL;
    SendMessage(Form->TrayIcon1->WindowHandle(), 32868, 0, Click);
    EXPECT_FALSE(Application->Terminated());
  }
  ASSERT_EQ(Display.Asked.size(), 2u);
  EXPECT_EQ(Display.Asked[0], "Tolvane: Terminate program ? [1]");
  EXPECT_EQ(Display.Asked[1], Display.Asked[0]);
  Display.Answer = IDOK;
  SendMessage(Form->TrayIcon1->WindowHandle(), 32868, 0, 515);
  EXPECT_TRUE(Application->Terminated());
  Application->DestroyForms();
  EXPECT_EQ(Shell.Calls, "AD");  // the icon leaves at shutdown
}
