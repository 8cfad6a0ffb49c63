// Saved workspaces from the board inventory and the session registry, and their merge
// with zuzi's live tree.
#include "app/command/saved_workspaces.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tests/test_support.hpp"

namespace velinto::command::zuzi {
namespace {
namespace fs = std::filesystem;
using base::testing::write_file;

std::string id(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

TEST(DeterministicUuid, StableVersion4) {
  auto a = deterministicUUID("surface:abc");
  EXPECT_EQ(a, deterministicUUID("surface:abc"));
  EXPECT_NE(a, deterministicUUID("surface:abd"));
  const std::string text = a.str();
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  // Known answer, worked out with Python's hashlib and uuid modules.
  EXPECT_EQ(deterministicUUID("velinto:setup").str(), "01c40a6f-cdba-47fc-94f6-f9a39def0059");
}

class SavedWorkspaces : public ::testing::Test {
 protected:
  fs::path agent() const { return dir_.path(); }
  base::testing::ScopedTempDir dir_{"saved"};
};

TEST_F(SavedWorkspaces, InventoryOrderTitlesAndSelection) {
  fs::create_directories(agent() / "board");
  fs::create_directories(agent() / "state");
  write_file(agent() / "board/inventory.json",
             R"({"workspaces":[)"
             R"({"workspaceId":")" + id(1) + R"(","order":2,"surfaces":[{"surfaceId":")" + id(11) + R"(","title":"two"}]},)"
             R"({"workspaceId":")" + id(2) + R"(","title":"first","surfaces":[{"surfaceId":")" + id(21) +
             R"(","order":1,"title":""},{"surfaceId":")" + id(22) + R"(","title":"","currentSessionId":"sess-22"},{"surfaceId":")" +
             id(23) + R"("}]},)"
             R"({"workspaceId":")" + id(3) + R"(","order":1,"surfaces":[{"surfaceId":")" + id(31) + R"(","title":"one"}]},)"
             R"({"workspaceId":")" + id(4) + R"(","order":3,"surfaces":[{"surfaceId":")" + id(41) + R"(","title":"t"}]}]})");
  write_file(agent() / "state/pi-sessions.json",
             R"({"sessions":{"s1":{"surfaceId":")" + id(21) + R"(","name":"from registry","updated_at":"2026-01-01"}}})");
  auto workspaces = standaloneWorkspaces(agent().string());
  ASSERT_EQ(workspaces.size(), 4u);
  EXPECT_EQ(workspaces[0].id.str(), id(2));  // absent order counts as 0
  EXPECT_TRUE(workspaces[0].selected);
  EXPECT_EQ(workspaces[0].title, "first");
  auto surfaces = workspaces[0].surfaces();
  ASSERT_EQ(surfaces.size(), 3u);
  EXPECT_EQ(surfaces[0].title, "sess-22");  // order 0 (absent) before order 1
  EXPECT_TRUE(surfaces[0].selected);
  EXPECT_EQ(surfaces[1].title, id(23));
  EXPECT_EQ(surfaces[2].title, "from registry");
  EXPECT_EQ(workspaces[1].id.str(), id(3));
  EXPECT_EQ(workspaces[3].title, "Workspace 4");
  EXPECT_FALSE(workspaces[1].selected);
}

TEST_F(SavedWorkspaces, RegistryFallbackGroupsAndCaps) {
  fs::create_directories(agent() / "board");
  fs::create_directories(agent() / "state");
  write_file(agent() / "board/inventory.json", R"({"workspaces":[{"workspaceId":"not-a-uuid"}]})");
  std::string sessions = R"({"sessions":{)";
  for (int i = 0; i < 100; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02d", i / 60, i % 60);
    sessions += (i ? "," : "") + std::string("\"k") + std::to_string(i) + R"(":{"sessionId":"session-)" +
                std::to_string(i) + R"(-abcdefgh","cwd":"/work/p)" + std::to_string(i % 3) + R"(","updated_at":")" + stamp + "\"}";
  }
  sessions += R"(,"dup":{"sessionId":"x","zuzi":{"surface_id":")" + id(99) + R"(","surface_title":"old"},"updated_at":"2020"},)"
              R"("dup2":{"sessionId":"y","zuzi":{"surface_id":")" + id(99) + R"(","surface_title":"new"},"updated_at":"2030"},)"
              R"("bare":{}})";
  sessions += "}";
  write_file(agent() / "state/pi-sessions.json", sessions);
  auto workspaces = standaloneWorkspaces(agent().string());
  std::size_t total = 0;
  for (const auto& w : workspaces) total += w.surfaces().size();
  EXPECT_EQ(total, 60u);
  ASSERT_FALSE(workspaces.empty());
  EXPECT_EQ(workspaces[0].surfaces()[0].title, "new");  // the newest session, once
  EXPECT_TRUE(workspaces[0].selected);

  // A bare session: project "Sessions", title from its id, the shared "Sessions" workspace.
  write_file(agent() / "state/pi-sessions.json", R"({"sessions":{"abcdefghijklmnop":{},"second-session-id":{}}})");
  workspaces = standaloneWorkspaces(agent().string());
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0].title, "Sessions");
  EXPECT_EQ(workspaces[0].id, deterministicUUID("workspace:Sessions"));
  EXPECT_EQ(workspaces[0].surfaces()[0].title, "abcdefghijkl");
  EXPECT_EQ(workspaces[0].surfaces().size(), 2u);

  write_file(agent() / "state/pi-sessions.json", "{broken");
  EXPECT_TRUE(standaloneWorkspaces(agent().string()).empty());
}

TEST_F(SavedWorkspaces, MergeWithoutZuziReturnsTheSavedOnes) {
  fs::create_directories(agent() / "board");
  write_file(agent() / "board/inventory.json",
             R"({"workspaces":[{"workspaceId":")" + id(1) + R"(","surfaces":[{"surfaceId":")" + id(11) +
                 R"(","title":"a"},{"surfaceId":")" + id(12) + R"(","title":"b"}]},{"workspaceId":")" + id(2) +
                 R"(","surfaces":[{"surfaceId":")" + id(21) + R"(","title":"c"}]}]})");
  auto merged = syncableWorkspaces(agent().string(), {*base::Uuid::parse(id(21)), *base::Uuid::parse(id(12))}, true, false);
  EXPECT_FALSE(merged.isLive);
  ASSERT_EQ(merged.workspaces.size(), 1u);  // the second one's only surface is excluded
  EXPECT_EQ(merged.workspaces[0].surfaces().size(), 1u);
  EXPECT_TRUE(syncableWorkspaces(agent().string(), {}, false, false).workspaces.empty());
}

}  // namespace
}  // namespace velinto::command::zuzi
