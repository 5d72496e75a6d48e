// The notification-area component against a fake shell through random
// sequences of changes, shell refusals, destruction and mouse messages.
//
// Rules checked:
// - the component holds the icon (Added) exactly when the shell's last
//   successful request for its window was an add or a modify;
// - a delete or modify is never sent for a window whose icon the shell does
//   not hold, an add never for one it holds;
// - each change makes the one request the two-state table gives (none, add,
//   modify or delete), raises the table's error exactly when the shell
//   refuses it, and a direct change of the picture makes none;
// - every record carries the fixed values, the component's window and
//   picture, and the first 63 bytes of the tip, zero-terminated;
// - a callback message calls exactly the handler its lParam names in the
//   dispatch table, and a message to another number or to a destroyed
//   window calls none.
//
// Input: a sequence of operations, each an opcode byte (value % 12 the
// operation, value / 12 its argument) followed by the operation's own bytes.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "app/TrayIcon.h"
#include "platform/Shell.h"

using namespace platform;

namespace {

constexpr size_t kMaxOps = 500;


// The picture and tip the component must describe in every request.
struct Described {
  HWND Window = 0;
  const TIcon* Icon = nullptr;
  const std::string* Tip = nullptr;
};

// A shell that checks every request against what it holds per window, and
// refuses the requests it is told to.
class CheckingShell : public TShell {
 public:
  CheckingShell() { TShell::SetCurrent(this); }
  ~CheckingShell() override { TShell::SetCurrent(nullptr); }

  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override {
    FUZZ_CHECK(Message <= NIM_DELETE, "unknown request " + std::to_string(Message));
    const char Letter = "AMD"[Message];
    Calls += Letter;
    bool& Holds = HeldBy[Data.hWnd];
    if (Message == NIM_ADD) FUZZ_CHECK(!Holds, "an add for an icon the shell holds");
    else FUZZ_CHECK(Holds, std::string(1, Letter) + " for an icon the shell does not hold");
    FUZZ_CHECK(Data.cbSize == 88 && Data.uID == 0 && Data.uFlags == 7 && Data.uCallbackMessage == 32868,
               "a record with wrong fixed values");
    FUZZ_CHECK(Data.hWnd == Now.Window, "a record for another window");
    FUZZ_CHECK(Data.hIcon == Now.Icon->Handle(), "a record with another picture");
    if (Message != NIM_DELETE) {
      FUZZ_CHECK(Data.hIcon != 0 && IconImageFromHandle(Data.hIcon) == Now.Icon->Image(), "no picture to show");
    }
    const std::string& Tip = *Now.Tip;
    const size_t Length = Tip.size() < 63 ? Tip.size() : 63;
    FUZZ_CHECK(Data.szTip[Length] == '\0' && std::memcmp(Data.szTip, Tip.data(), Length) == 0,
               "the record's tip is not the first " + std::to_string(Length) + " bytes of the tip, ended by zero");
    bool Refused = false;
    if (!Refuse.empty()) {
      Refused = Refuse.front();
      Refuse.pop_front();
    }
    if (!Refused) {
      if (Message == NIM_ADD) Holds = true;
      if (Message == NIM_DELETE) Holds = false;
      LastSuccess[Data.hWnd] = Letter;
    }
    return !Refused;
  }

  std::string Calls;
  std::deque<bool> Refuse;
  std::map<HWND, bool> HeldBy;
  std::map<HWND, char> LastSuccess;
  Described Now;
};

class CountingDisplay : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string&) override {
    FUZZ_CHECK(Text == "Delete tray icon failure.", "unexpected error display: " + Text);
    ++Shown;
  }
  int MessageBox(const std::string& Text, const std::string&, unsigned) override {
    FUZZ_CHECK(false, "unexpected message box: " + Text);
    return IDCANCEL;
  }
  int Shown = 0;
};

class RecordingMenu : public TPopupMenu {
 public:
  explicit RecordingMenu(std::string& Log) : TPopupMenu(nullptr), FLog(Log) {}
  void Popup(int, int) override { FLog += "P"; }

 private:
  std::string& FLog;
};

struct Pictures {
  TIcon First, Second, Empty;
  Pictures() {
    static const char* const A[] = {"#.", ".#"};
    static const char* const B[] = {" # "};
    First.SetImage(IconImageFromRows(A, 2));
    Second.SetImage(IconImageFromRows(B, 1));
  }
};

class Session {
 public:
  explicit Session(fuzz::Reader& In) : FIn(In), FMenu(FLog) {
    Application->SetMessageDisplay(&FDisplay);
    NewIcon();
  }
  ~Session() { Application->SetMessageDisplay(nullptr); }

  void Run() {
    for (size_t N = 0; N < kMaxOps && !FIn.Empty(); ++N) {
      const uint8_t Op = FIn.Byte();
      const unsigned Arg = Op / 12;
      switch (Op % 12) {
        case 0: SetIcon(Arg); break;
        case 1: SetTip(); break;
        case 2: Change([&] { FIcon->SetVisible((Arg & 1) != 0); }, (Arg & 1) != FIcon->Visible()); break;
        case 3: ChangePictureDirectly(Arg); break;
        case 4: PlanRefusals(); break;
        case 5:
        case 6:
        case 7: Mouse(Arg); break;
        case 8: ToggleHandler(Arg); break;
        case 9: Destroy(); NewIcon(); break;
        case 10: FIcon->SetDesigning((Arg & 1) != 0); break;
        case 11: FHideOnRelease = (Arg & 1) != 0; break;
      }
      CheckState();
    }
    Destroy();
  }

 private:
  void NewIcon() {
    const size_t Before = FShell.Calls.size();
    FIcon = std::make_unique<TTrayIcon>(nullptr);
    FShell.Now = {FIcon->WindowHandle(), FIcon->Icon(), &FIcon->Tip()};
    FUZZ_CHECK(FShell.Calls.size() == Before, "a request at construction");
    FUZZ_CHECK(FIcon->Visible() && !FIcon->Added() && FIcon->Tip().empty(), "a new component's state");
    FIcon->PopupMenu = FPopup ? &FMenu : nullptr;
    AssignHandlers();
  }

  void ClearHandler(int Which) {
    switch (Which) {
      case 0: FIcon->OnMouseMove = nullptr; break;
      case 1: FIcon->OnMouseDown = nullptr; break;
      case 2: FIcon->OnMouseUp = nullptr; break;
      case 3: FIcon->OnDblClick = nullptr; break;
    }
  }

  bool Holds() { return FShell.HeldBy[FIcon->WindowHandle()]; }

  // Runs a change of the component that updates the shell when Updates, and
  // checks the one request the two-state table gives and its error.
  template <class F>
  void Change(F Action, bool Updates) {
    const bool WasAdded = FIcon->Added();
    const bool Designing = FIcon->Designing();
    const std::string Before = FShell.Calls;
    const bool NextRefused = !FShell.Refuse.empty() && FShell.Refuse.front();
    std::string Error;
    try {
      Action();
    } catch (const ETrayIconException& E) {
      Error = E.Message();
    }
    // What the table gives, from the state after the change itself.
    const bool Wanted = !FIcon->Icon()->Empty() && FIcon->Visible();
    std::string Expected, ExpectedError;
    if (Updates && !Designing) {
      if (!Wanted && WasAdded) Expected = "D";
      if (Wanted) Expected = WasAdded ? "M" : "A";
    }
    if (!Expected.empty() && NextRefused) {
      ExpectedError = Expected == "A" ? "Add tray icon failure" : Expected == "M" ? "Modify tray icon failure"
                                                                                  : "Delete tray icon failure";
    }
    const std::string Made = FShell.Calls.substr(Before.size());
    FUZZ_CHECK(Made == Expected, "requests \"" + Made + "\", the table gives \"" + Expected + "\"");
    FUZZ_CHECK(Error == ExpectedError, "error \"" + Error + "\", expected \"" + ExpectedError + "\"");
  }

  const TIcon* PictureFor(unsigned Arg) {
    switch (Arg % 4) {
      case 0: return &FPictures.First;
      case 1: return &FPictures.Second;
      case 2: return &FPictures.Empty;
      default: return nullptr;
    }
  }

  void SetIcon(unsigned Arg) {
    const TIcon* Picture = PictureFor(Arg);
    Change([&] { FIcon->SetIcon(Picture); }, true);
    FUZZ_CHECK(FIcon->Icon()->Handle() == (Picture != nullptr ? Picture->Handle() : 0), "the picture was not taken");
  }

  void SetTip() {
    const uint8_t Length = FIn.Byte();
    std::string Tip = FIn.Bytes(Length < 200 ? Length : 64 + Length);
    Change([&] { FIcon->SetTip(Tip); }, true);
    FUZZ_CHECK(FIcon->Tip() == Tip, "the stored tip is not the tip set");
  }

  void ChangePictureDirectly(unsigned Arg) {
    const std::string Before = FShell.Calls;
    if (Arg % 5 == 4) {
      static const char* const C[] = {"##"};
      FIcon->Icon()->SetImage(IconImageFromRows(C, 1));
    } else {
      FIcon->Icon()->Assign(PictureFor(Arg));
    }
    FUZZ_CHECK(FShell.Calls == Before, "a direct change of the picture reached the shell");
  }

  void PlanRefusals() {
    const uint8_t Pattern = FIn.Byte();
    FShell.Refuse.clear();
    for (int I = 0; I < 8; ++I) FShell.Refuse.push_back(((Pattern >> I) & 1) != 0);
  }

  void ToggleHandler(unsigned Arg) {
    const unsigned Which = Arg % 5;
    if (Which == 4) {
      FPopup = !FPopup;
      FIcon->PopupMenu = FPopup ? &FMenu : nullptr;
      return;
    }
    FHandler[Which] = !FHandler[Which];
    AssignHandlers();
  }

  // The recording handlers, for those switched on.
  void AssignHandlers() {
    FIcon->OnMouseMove = [this] { FLog += "M"; };
    FIcon->OnMouseDown = [this](TMouseButton B) { FLog += B == mbLeft ? "dl" : "dr"; };
    FIcon->OnMouseUp = [this](TMouseButton B) {
      FLog += B == mbLeft ? "ul" : "ur";
      // A handler may change the component while its message is handled.
      if (FHideOnRelease) Change([&] { FIcon->SetVisible(!FIcon->Visible()); }, true);
    };
    FIcon->OnDblClick = [this](TMouseButton B) { FLog += B == mbLeft ? "cl" : "cr"; };
    for (int I = 0; I < 4; ++I) {
      if (!FHandler[I]) ClearHandler(I);
    }
  }

  // The dispatch table: what a callback with this lParam must call, given
  // the handlers assigned. The component takes lParam as an unsigned 32-bit
  // mouse message.
  std::string Dispatched(intptr_t LParam) const {
    switch (static_cast<uint32_t>(LParam)) {
      case 512: return FHandler[0] ? "M" : "";
      case 513: return FHandler[1] ? "dl" : "";
      case 514: return FHandler[2] ? "ul" : "";
      case 515: return FHandler[3] ? "cl" : "";
      case 516: return std::string(FHandler[1] ? "dr" : "") + (FPopup ? "P" : "");
      case 517: return FHandler[2] ? "ur" : "";
      case 518: return FHandler[3] ? "cr" : "";
      default: return "";
    }
  }

  void Mouse(unsigned Arg) {
    intptr_t LParam;
    uint32_t Msg = 32868;
    if (Arg < 12) {
      LParam = 510 + static_cast<intptr_t>(Arg);
    } else {
      uint32_t Low = 0;
      for (int I = 0; I < 4; ++I) Low |= static_cast<uint32_t>(FIn.Byte()) << (8 * I);
      LParam = Arg == 12 ? static_cast<int32_t>(Low) : static_cast<intptr_t>(Low);
      if (Arg == 13) LParam = static_cast<intptr_t>((uint64_t{FIn.Byte()} << 32) | (512 + Low % 8));
      if (Arg == 14) Msg = 32868 + (FIn.Byte() % 2 == 0 ? 1u : ~0u);
    }
    const std::string Expected = Msg == 32868 ? Dispatched(LParam) : "";
    FLog.clear();
    const intptr_t Result = SendMessage(FIcon->WindowHandle(), Msg, 0, LParam);
    FUZZ_CHECK(Result == 0, "a message's result is " + std::to_string(Result));
    FUZZ_CHECK(FLog == Expected, "lParam " + std::to_string(LParam) + " to message " + std::to_string(Msg) +
                                     " called \"" + FLog + "\", the table gives \"" + Expected + "\"");
  }

  void Destroy() {
    if (!FIcon) return;
    const HWND Window = FIcon->WindowHandle();
    const bool WasAdded = FIcon->Added();
    const std::string Before = FShell.Calls;
    const bool NextRefused = !FShell.Refuse.empty() && FShell.Refuse.front();
    const int ShownBefore = FDisplay.Shown;
    FIcon.reset();
    FUZZ_CHECK(FShell.Calls.substr(Before.size()) == (WasAdded ? "D" : ""), "destruction's requests");
    FUZZ_CHECK(FDisplay.Shown - ShownBefore == (WasAdded && NextRefused ? 1 : 0), "destruction's error display");
    // The window is gone: its callbacks reach nothing.
    FLog.clear();
    FUZZ_CHECK(SendMessage(Window, 32868, 0, 513) == 0 && FLog.empty(), "a destroyed window took a message");
  }

  void CheckState() {
    const HWND Window = FIcon->WindowHandle();
    FUZZ_CHECK(FIcon->Added() == Holds(), "Added differs from what the shell holds");
    const char Last = FShell.LastSuccess.count(Window) ? FShell.LastSuccess[Window] : '\0';
    FUZZ_CHECK(FIcon->Added() == (Last == 'A' || Last == 'M'), "Added differs from the last successful request");
  }

  fuzz::Reader& FIn;
  CheckingShell FShell;
  CountingDisplay FDisplay;
  Pictures FPictures;
  std::string FLog;
  RecordingMenu FMenu;
  std::unique_ptr<TTrayIcon> FIcon;
  bool FHandler[4] = {true, true, true, true};
  bool FPopup = false;
  bool FHideOnRelease = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  Session S(In);
  S.Run();
  return 0;
}
