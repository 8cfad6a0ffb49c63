// zuzi's records and the live tree read through the fake zuzi command line.
#include "app/command/zuzi_records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/tests/test_support.hpp"

namespace velinto::command::zuzi {
namespace {
namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::write_file;

const char* kWorkspaceA = "aaaaaaaa-0000-4000-8000-000000000001";

std::string surface(const char* id, const char* title) {
  return std::string(R"({"id":")") + id + R"(","title":")" + title + R"(","type":"terminal","selected":false})";
}

std::string tree() {
  return std::string(R"({"windows":[{"workspaces":[{"id":")") + kWorkspaceA +
         R"(","title":"api","selected":true,"panes":[{"surfaces":[]},{"surfaces":[)" +
         surface("bbbbbbbb-0000-4000-8000-000000000001", "shell") + "," +
         surface("bbbbbbbb-0000-4000-8000-000000000002", "pi") +
         R"(]}]},{"id":"aaaaaaaa-0000-4000-8000-000000000002","title":"empty","selected":false,"panes":[{"surfaces":[]}]}]},)"
         R"({"workspaces":[{"id":"aaaaaaaa-0000-4000-8000-000000000003","title":"w2","selected":false,"panes":[{"surfaces":[)" +
         surface("bbbbbbbb-0000-4000-8000-000000000003", "x") + R"(]}],"extra":1}]}]})";
}

class LiveTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_.path() / "zuzi.app";
    fs::create_directories(bundle_ / "Contents/Resources/bin");
    fs::copy_file(fs::path(VELINTO_SOURCE_DIR) / "testing/fake-zuzi/zuzi", bundle_ / "Contents/Resources/bin/zuzi");
    treeFile_ = dir_.path() / "tree.json";
    write_file(treeFile_, tree());
    ::setenv("ZUZI_SOCKET_PATH", treeFile_.c_str(), 1);
    apps_ = {{"com.zuziterm.app.dev", std::nullopt, false}, {"com.zuziterm.app", bundle_, false}};
    setRunningApplicationsSource([this] { return apps_; });
  }
  void TearDown() override {
    setRunningApplicationsSource({});
    ::unsetenv("ZUZI_SOCKET_PATH");
  }
  base::testing::ScopedTempDir dir_{"zuzi"};
  fs::path bundle_, treeFile_;
  std::vector<RunningApplication> apps_;
};

TEST_F(LiveTree, ReadsEveryWindowAndDropsEmptyWorkspaces) {
  auto workspaces = liveWorkspaces(false);
  ASSERT_EQ(workspaces.size(), 2u);
  EXPECT_EQ(workspaces[0].id.str(), kWorkspaceA);
  EXPECT_TRUE(workspaces[0].selected);
  ASSERT_EQ(workspaces[0].panes.size(), 2u);  // the empty pane stays
  ASSERT_EQ(workspaces[0].surfaces().size(), 2u);
  EXPECT_EQ(workspaces[0].surfaces()[1].title, "pi");
  EXPECT_EQ(workspaces[1].title, "w2");
  EXPECT_EQ(read_file(treeFile_.string() + ".args"), "--json --id-format both tree --all\n");
  EXPECT_TRUE(isRunning());
}

TEST_F(LiveTree, ToolFailuresComeBackUnchanged) {
  write_file(treeFile_.string() + ".fail", "");
  try {
    liveWorkspaces(false);
    FAIL();
  } catch (const CommandExitFailure& f) {
    EXPECT_EQ(f.message().rfind("zuzi exited with status 3: zuzi: no connection to the app. Output: ", 0), 0u);
    fs::remove_all(f.outputDirectory);
  }
  fs::remove(treeFile_.string() + ".fail");
  write_file(treeFile_, R"({"windows":[{"workspaces":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","title":"t","selected":true,"panes":[{"surfaces":[{"id":"bbbbbbbb-0000-4000-8000-000000000001","title":"s","selected":false}]}]}]}]})");
  EXPECT_THROW(liveWorkspaces(false), CommandFailure);  // a surface without "type"
}

TEST_F(LiveTree, NoZuziMeansNoWorkspaces) {
  apps_.clear();
  EXPECT_TRUE(liveWorkspaces(false).empty());
  EXPECT_FALSE(isRunning());
  apps_ = {{"com.zuziterm.application", bundle_, false}, {"com.zuziterm.app", bundle_, true}};
  EXPECT_FALSE(isRunning());  // a longer name without the dot, and a terminated app
  apps_ = {{"com.zuziterm.app", dir_.path() / "nothing.app", false}};
  try {
    liveWorkspaces(false);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message(), "The running zuzi app has no accessible CLI.");
  }
}

TEST(LiveTreeDecoding, RandomAndTruncatedDocumentsNeverCrash) {
  const std::string good = tree();
  EXPECT_EQ(decodeLiveTree(good).size(), 3u);
  for (std::size_t cut = 0; cut < good.size(); cut += 3) EXPECT_THROW(decodeLiveTree(good.substr(0, cut)), CommandFailure);
  std::mt19937 random(3);
  for (int round = 0; round < 2000; ++round) {
    std::string text = good;
    for (int i = 0; i < 4; ++i) text[random() % text.size()] = static_cast<char>(random() % 128);
    try {
      (void)decodeLiveTree(text);
    } catch (const CommandFailure&) {
    }
  }
}

}  // namespace
}  // namespace velinto::command::zuzi
