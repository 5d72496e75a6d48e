// Clicks reported by a D-Bus tray host, turned into the icon window's mouse
// messages: the double click with either button comes from two clicks of
// that button within the double-click interval.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/linux/TrayClicks.h"

using namespace platform;

namespace {

using sys::desktop::TClickPairs;
using Messages = std::vector<uint32_t>;

// A single click gives a press and a release; the click that completes a pair gives the
// double-click message in place of the press.
const Messages LeftClick{WM_LBUTTONDOWN, WM_LBUTTONUP};
const Messages LeftDouble{WM_LBUTTONDBLCLK, WM_LBUTTONUP};
const Messages RightClick{WM_RBUTTONDOWN, WM_RBUTTONUP};
const Messages RightDouble{WM_RBUTTONDBLCLK, WM_RBUTTONUP};

// One scenario: clicks fed in order to a fresh TClickPairs, and the messages each click must
// return.
struct TCase {
  const char* Name;
  std::vector<std::pair<TMouseButton, int64_t>> Clicks;  // button, time in ms
  std::vector<Messages> Expected;                        // one entry a click
};

TEST(ClickPairs, ClicksBecomeTheMessagesOfAPointer) {
  // With the 400 ms interval, clicks at 1000 and 1400 still pair while 1000 and 1401 do not, so
  // the bound is inclusive; after a pair, the next click starts a new one.
  const TCase Cases[] = {
      {"one left click", {{mbLeft, 1000}}, {LeftClick}},
      {"one right click", {{mbRight, 1000}}, {RightClick}},
      {"two left clicks in time", {{mbLeft, 1000}, {mbLeft, 1300}}, {LeftClick, LeftDouble}},
      {"two right clicks in time", {{mbRight, 1000}, {mbRight, 1300}}, {RightClick, RightDouble}},
      {"the interval's last millisecond", {{mbRight, 1000}, {mbRight, 1400}}, {RightClick, RightDouble}},
      {"too slow", {{mbRight, 1000}, {mbRight, 1401}}, {RightClick, RightClick}},
      {"too slow, then in time", {{mbLeft, 0}, {mbLeft, 500}, {mbLeft, 700}}, {LeftClick, LeftClick, LeftDouble}},
      {"different buttons", {{mbLeft, 1000}, {mbRight, 1100}}, {LeftClick, RightClick}},
      {"the other button breaks a pair", {{mbLeft, 0}, {mbRight, 100}, {mbLeft, 200}}, {LeftClick, RightClick, LeftClick}},
      {"a third click starts afresh", {{mbRight, 0}, {mbRight, 100}, {mbRight, 200}, {mbRight, 300}},
       {RightClick, RightDouble, RightClick, RightDouble}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A fresh object per case, so no case's last click can pair with the next case's first.
    TClickPairs Pairs(400);
    ASSERT_EQ(Case.Clicks.size(), Case.Expected.size());
    for (size_t I = 0; I < Case.Clicks.size(); ++I) {
      EXPECT_EQ(Pairs.Click(Case.Clicks[I].first, Case.Clicks[I].second), Case.Expected[I]) << "click " << I;
    }
  }
}

// A double click reported by the host closes the pair: the click at 100, within 400 ms of the
// click at 0, is a single again.
TEST(ClickPairs, AReportedDoubleClickEndsThePair) {
  TClickPairs Pairs(400);
  EXPECT_EQ(Pairs.Click(mbLeft, 0), LeftClick);
  EXPECT_EQ(Pairs.DoubleClick(mbLeft), LeftDouble);
  EXPECT_EQ(Pairs.Click(mbLeft, 100), LeftClick);
}

}  // namespace
