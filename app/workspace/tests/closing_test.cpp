#include <gtest/gtest.h>

#include "app/workspace/tests/model_fixture.hpp"

using namespace velinto::workspace;
using namespace velinto::workspace::testing;

namespace {

// Workspace A0 with owned tabs 01, 02, 03 (and 04 when asked), plus mirrored workspace C0
// with tab 11.
WorkspaceModel& abc(ModelFixture& f, bool four = false) {
  f.records = {f.tab(U("01"), U("A0"), "A"), f.tab(U("02"), U("A0"), "B"), f.tab(U("03"), U("A0"), "C")};
  if (four) f.records.push_back(f.tab(U("04"), U("A0"), "D"));
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("C0"), "zuzi", {U("11")})});
  m.publishWorkspaces();
  return m;
}

std::vector<base::Uuid> ids(const std::vector<ClosedTab>& tabs) {
  std::vector<base::Uuid> out;
  for (const auto& t : tabs) out.push_back(t.id);
  return out;
}

}  // namespace

TEST(CloseTab, TheNeighbourTakesTheSelection) {
  const struct {
    const char* name;
    base::Uuid selected, closed;
    std::optional<base::Uuid> want;
  } kCases[] = {
      {"middle: the next", U("02"), U("02"), U("03")},
      {"last: the new last", U("03"), U("03"), U("02")},
      {"first: the next", U("01"), U("01"), U("02")},
      {"another tab: unchanged", U("01"), U("03"), U("01")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    auto& m = abc(f);
    m.setSelectedSurface(c.selected);
    std::vector<base::Uuid> stopped;
    auto closed = m.closeTab(c.closed, [&](const base::Uuid& id) { stopped.push_back(id); });
    ASSERT_TRUE(closed);
    EXPECT_EQ(stopped, std::vector<base::Uuid>{c.closed});
    EXPECT_EQ(m.selectedSurface(), c.want);
    EXPECT_EQ(m.host().surface(c.closed.str_upper()), nullptr);  // really torn down
    EXPECT_EQ(tabIds(m.workspaces()[0]).size(), 2u);
  }
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0"))};
  auto& m = f.make();
  m.closeTab(U("01"), nullptr);
  EXPECT_FALSE(m.selectedSurface());
}

TEST(CloseTab, HistoryKeepsTheTwentyNewestAndUnknownIdsChangeNothing) {
  ModelFixture f;
  for (int i = 1; i <= 21; ++i) {
        f.records.push_back(f.tab(N(i), U("A0")));
  }
  auto& m = f.make();
  for (int i = 1; i <= 21; ++i) {
        m.closeTab(N(i), nullptr);
  }
  ASSERT_EQ(m.closedTabs().size(), 20u);
  EXPECT_EQ(m.closedTabs().front().id, U("02"));
  EXPECT_EQ(m.closedTabs().back().id, U("15"));

  const auto offer = m.undoOffer()->id;
  EXPECT_FALSE(m.closeTab(U("99"), nullptr));
  EXPECT_EQ(m.closedTabs().size(), 20u);
  EXPECT_EQ(m.undoOffer()->id, offer);
}

TEST(CloseTab, MirrorTabsAreOnlyHiddenAndKeepTheirBinding) {
  ModelFixture f;
  auto& m = abc(f);
  const ExecutorBinding binding{"codex", "thread-9", "/src", std::nullopt, "Fix", std::nullopt};
  m.executorBindings().save(binding, U("11"));
  bool stopped = false;
  auto closed = m.closeTab(U("11"), [&](const base::Uuid&) { stopped = true; });
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->record);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(m.executorBindingsRevision(), 0);
  EXPECT_EQ(m.executorBindings().binding(U("11")), binding);
  EXPECT_TRUE(m.hiddenMirrorTabs().contains(U("11")));
  EXPECT_EQ(titles(m.workspaces()), std::vector<std::string>{"Workspace 2"});

  m.reopenTab();  // the reopen command brings it back
  EXPECT_FALSE(m.hiddenMirrorTabs().contains(U("11")));
  EXPECT_EQ(m.executorBindingsRevision(), 0);
  EXPECT_EQ(m.selected(), U("C0"));
  EXPECT_EQ(m.selectedSurface(), U("11"));
}

TEST(CloseTabs, OneBatchPublishesOnceAndChoosesTheNeighbour) {
  const struct {
    const char* name;
    bool four;
    std::vector<base::Uuid> close;
    std::optional<base::Uuid> want;
  } kCases[] = {
      {"B and C of A B C: the first tab", false, {U("02"), U("03")}, U("01")},
      {"B and C of A B C D: D", true, {U("02"), U("03")}, U("04")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelFixture f;
    auto& m = abc(f, c.four);
    m.setSelectedSurface(U("02"));
    int publications = 0;
    auto sub = m.onChanged([&](Field field) { publications += field == Field::workspaces; });
    auto closed = m.closeTabs(c.close, nullptr);
    EXPECT_EQ(publications, 1);
    EXPECT_EQ(ids(closed), c.close);
    EXPECT_EQ(m.selectedSurface(), c.want);
    EXPECT_EQ(ids(m.undoBatch()), c.close);
    EXPECT_EQ(m.undoOffer()->id, c.close.back());
  }
  ModelFixture f;
  auto& m = abc(f);
  m.closeTabs({U("01")}, nullptr);
  EXPECT_TRUE(m.undoBatch().empty());
  EXPECT_EQ(m.undoOffer()->id, U("01"));
  m.closeTabs({U("98"), U("99")}, nullptr);
  EXPECT_TRUE(m.undoBatch().empty());
  EXPECT_FALSE(m.undoOffer());
}

TEST(UndoClose, ABatchComesBackWithTheOfferedTabLastAndSelected) {
  ModelFixture f;
  auto& m = abc(f);
  const ExecutorBinding binding{"claude", "s-1", "/src", std::nullopt, "Review", std::nullopt};
  m.executorBindings().save(binding, U("02"));
  auto closed = m.closeTabs({U("01"), U("02"), U("03")}, nullptr);
  EXPECT_EQ(m.executorBindingsRevision(), 3);
  EXPECT_FALSE(m.executorBindings().binding(U("02")));
  ASSERT_EQ(titles(m.workspaces()), std::vector<std::string>{"zuzi"});

  m.undoClose(*m.undoOffer());
  // B, then A, then C return to the host, in that order.
  std::vector<std::string> hostOrder;
  for (const auto& s : m.host().surfaces()) hostOrder.push_back(s.title);
  EXPECT_EQ(hostOrder, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(m.selectedSurface(), U("03"));
  EXPECT_EQ(m.selected(), U("A0"));
  EXPECT_TRUE(m.undoBatch().empty());
  EXPECT_TRUE(m.closedTabs().empty());
  EXPECT_EQ(m.executorBindings().binding(U("02")), binding);  // stored again, one more revision
  EXPECT_EQ(m.executorBindingsRevision(), 4);
  // The host stored the tabs it got back.
  EXPECT_NE(f.stored->find(U("01").str_upper()), std::string::npos);
}

TEST(UndoClose, TheReopenCommandWalksBackThroughTheHistory) {
  ModelFixture f;
  auto& m = abc(f);
  m.closeTab(U("01"), nullptr);
  m.closeTab(U("02"), nullptr);
  m.reopenTab();
  EXPECT_NE(m.host().surface(U("02").str_upper()), nullptr);
  EXPECT_EQ(m.host().surface(U("01").str_upper()), nullptr);
  m.reopenTab();
  EXPECT_NE(m.host().surface(U("01").str_upper()), nullptr);
  const auto before = m.host().surfaces();
  m.reopenTab();
  EXPECT_EQ(m.host().surfaces(), before);
}

TEST(UndoClose, LeaseMovesGoBackThroughTheRuntimeBeforeTheTabReturns) {
  ModelFixture f;
  std::vector<std::vector<std::string>> calls;
  f.services.runtimeCall = [&](const std::vector<std::string>& args, const std::optional<std::string>& agentDir,
                               double timeout) {
    EXPECT_EQ(timeout, 20);
    EXPECT_EQ(agentDir, "/agents/a");
    calls.push_back(args);
    throw std::runtime_error("lease epoch 7 is stale.");
  };
  auto& m = abc(f);
  m.closeTab(U("02"), nullptr);
  m.leaseMoves()[U("02")] = LeaseMove{"thread-2", "fix-login", 7, "/agents/a"};
  m.undoClose(*m.undoOffer());
  EXPECT_FALSE(m.undoOffer());                               // the toast goes at once
  EXPECT_EQ(m.host().surface(U("02").str_upper()), nullptr);  // the tab waits for the runtime
  ASSERT_TRUE(f.runUntil([&] { return m.host().surface(U("02").str_upper()) != nullptr; }));
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"thread", "undo", "thread-2", "--epoch", "7"}}));
  EXPECT_EQ(m.zuziSyncNotice(), "@fix-login moved again, so the old tab is read-only: lease epoch 7 is stale.");
  EXPECT_TRUE(m.leaseMoves().empty());
  EXPECT_EQ(m.selectedSurface(), U("02"));
}

TEST(UndoClose, TheToastTimerClearsOnlyItsOwnOffer) {
  ModelFixture f;
  auto& m = abc(f);
  m.closeTab(U("01"), nullptr);
  m.closeTab(U("02"), nullptr);
  m.expireUndoOffer(U("01"));  // an older toast's timer
  ASSERT_TRUE(m.undoOffer());
  m.expireUndoOffer(U("02"));
  EXPECT_FALSE(m.undoOffer());
}
