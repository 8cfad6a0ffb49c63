// The closed-tab toast's state on a stepped clock over a real workspace model: its label,
// the 5 seconds that restart for a newer offer, an offer withdrawn only when still the same,
// and Undo reopening a whole batch.
#include "app/workspace/chrome/closed_tab_toast.hpp"
#include "app/workspace/tests/model_fixture.hpp"

#include <gtest/gtest.h>

namespace velinto::workspace::chrome {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;
using testing::U;

struct ToastFixture : ModelFixture {
  std::chrono::steady_clock::time_point now{};
  WorkspaceModel& m;
  ClosedTabToastState toast;
  base::Subscription sub;
  ToastFixture()
      : m(build()), toast(m, [this] { return now; }), sub(m.onChanged([this](Field f) {
          if (f == Field::undoOffer) toast.offerChanged();
        })) {}
  WorkspaceModel& build() {
    records = {tab(U("01"), U("A0"), "Parser"), tab(U("02"), U("A0"), "Lexer"), tab(U("03"), U("A0"), "Docs"),
               tab(U("04"), U("A0"), "Tests")};
    return make();
  }
  bool open(const base::Uuid& id) { return m.host().surface(id.str_upper()) != nullptr; }
};

TEST(ClosedTabToast, OneCloseShowsItsTitleForFiveSeconds) {
  ToastFixture f;
  EXPECT_FALSE(f.toast.shown());
  f.m.closeTab(U("01"), {});
  ASSERT_TRUE(f.toast.shown());
  EXPECT_EQ(f.toast.label(), "Parser");
  EXPECT_EQ(f.toast.untilExpiry(), 5000ms);
  f.now += 4999ms;
  f.toast.expireIfDue();
  EXPECT_TRUE(f.toast.shown());
  f.now += 1ms;
  f.toast.expireIfDue();
  EXPECT_FALSE(f.toast.shown());
  EXPECT_FALSE(f.open(U("01")));  // no longer offered; still in the closed-tab list
  EXPECT_EQ(f.m.closedTabs().size(), 1u);
}

TEST(ClosedTabToast, ANewerCloseRestartsTheTimerAndIsWhatUndoReopens) {
  ToastFixture f;
  f.m.closeTab(U("01"), {});
  f.now += 3s;
  f.m.closeTab(U("02"), {});
  EXPECT_EQ(f.toast.label(), "Lexer");
  f.now += 4s;  // 7 s after the first close, 4 s after the second
  f.toast.expireIfDue();
  ASSERT_TRUE(f.toast.shown());
  f.toast.undo();
  EXPECT_FALSE(f.toast.shown());
  EXPECT_TRUE(f.open(U("02")));
  EXPECT_FALSE(f.open(U("01")));  // the earlier one stays closed
}

TEST(ClosedTabToast, ReopenedElsewhereTheOfferGoesAndTheNextGetsAFullTimer) {
  ToastFixture f;
  f.m.closeTab(U("01"), {});
  f.now += 4s;
  f.m.reopenTab();  // "Reopen Closed Tab"
  EXPECT_FALSE(f.toast.shown());
  EXPECT_EQ(f.toast.untilExpiry(), std::nullopt);
  f.m.closeTab(U("02"), {});
  f.now += 2s;
  f.toast.expireIfDue();
  EXPECT_TRUE(f.toast.shown());
  EXPECT_EQ(f.toast.untilExpiry(), 3000ms);
}

TEST(ClosedTabToast, UndoOfABatchReopensAllOfIt) {
  ToastFixture f;
  f.m.closeTabs({U("01"), U("02"), U("03")}, {});
  EXPECT_EQ(f.toast.label(), "3 tabs");
  f.toast.undo();
  EXPECT_TRUE(f.open(U("01")) && f.open(U("02")) && f.open(U("03")));
  EXPECT_FALSE(f.toast.shown());
}

}  // namespace
}  // namespace velinto::workspace::chrome
