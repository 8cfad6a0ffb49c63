#include <gtest/gtest.h>

#include "app/workspace/tests/model_fixture.hpp"
#include "app/workspace/uuid_text.hpp"

using namespace velinto::workspace;
using namespace velinto::workspace::testing;

namespace {

// Counts the processes of a tree.
int treeSize(const std::vector<velinto::command::zuzi::ProcessNode>& nodes) {
  int n = 0;
  for (const auto& node : nodes) n += 1 + treeSize(node.children);
  return n;
}

// A model whose visible profile has one real terminal tab running a shell with two sleepers.
struct LiveTab {
  ModelFixture f;
  std::string tab;
  LiveTab() {
    f.make();
    tab = f.model->host().launchTerminal(
        U("A0").str_upper(), f.dir.path(), f.profile.agentDir, {}, {},
        TerminalHost::Command{"/bin/sh", {"-c", "sleep 60 & sleep 60 & echo ready; wait"}});
    f.model->publishWorkspaces();
  }
  ~LiveTab() { f.model->host().terminate(tab); }
};

}  // namespace

TEST(WorkspaceTelemetry, SamplesTheTabsRealProcessTreeOffTheMainExecutor) {
  LiveTab live;
  auto& m = *live.f.model;
  ASSERT_EQ(m.selectedSurface(), parseUuid(live.tab));
  // Wait until the shell has started both sleepers.
  ASSERT_TRUE(live.f.runUntil([&] {
    bool done = false;
    m.refreshTelemetry(std::nullopt, {}, [&] { done = true; });
    live.f.runUntil([&] { return done; });
    return m.currentSurfaceTelemetry() && treeSize(m.currentSurfaceTelemetry()->processes) >= 3;
  }));
  const auto* tab = m.currentSurfaceTelemetry();
  EXPECT_EQ(tab->workspaceId, U("A0"));
  EXPECT_GE(tab->processCount, 3);
  EXPECT_GT(tab->memoryBytes, 0);
  ASSERT_NE(m.currentWorkspaceTelemetry(), nullptr);
  EXPECT_GE(m.currentWorkspaceTelemetry()->processCount, 3);
}

TEST(WorkspaceTelemetry, ASampleIsDroppedWhenTheSelectionOrARefreshCameInBetween) {
  LiveTab live;
  auto& m = *live.f.model;
  const auto before = m.telemetry();
  int telemetryWrites = 0;
  auto sub = m.onChanged([&](Field f) { telemetryWrites += f == Field::telemetry; });

  bool done = false;
  m.refreshTelemetry(std::nullopt, {}, [&] { done = true; });
  m.setSelectedSurface(std::nullopt);  // another selection while it samples
  ASSERT_TRUE(live.f.runUntil([&] { return done; }));
  EXPECT_EQ(m.telemetry(), before);

  done = false;
  base::CancelToken cancel;
  m.refreshTelemetry(7, cancel, [&] { done = true; });
  cancel.cancel();  // the window's poll restarted
  ASSERT_TRUE(live.f.runUntil([&] { return done; }));
  EXPECT_EQ(m.telemetry(), before);
  EXPECT_EQ(telemetryWrites, 0);

  // Nothing selected before and after: applied.
  done = false;
  m.refreshTelemetry(7, {}, [&] { done = true; });
  ASSERT_TRUE(live.f.runUntil([&] { return done; }));
  EXPECT_EQ(telemetryWrites, 1);
  EXPECT_EQ(m.currentSurfaceTelemetry(), nullptr);  // nothing selected
}
