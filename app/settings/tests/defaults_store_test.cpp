#include <gtest/gtest.h>

#include <cstdlib>

#include "app/settings/defaults_store.hpp"
#include "base/tests/test_support.hpp"

using velinto::settings::AppDefaults;
using velinto::settings::DefaultsStore;

TEST(DefaultsStore, WritesGoThroughAnnounceRealChangesAndKeepOtherWritersKeys) {
  base::testing::ScopedTempDir dir("defaults-store");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  DefaultsStore store;
  std::vector<std::string> changed;
  auto sub = store.onChanged([&](const std::string& key) { changed.push_back(key); });

  // Another part of the app writes the document after the store loaded it.
  AppDefaults other = AppDefaults::load();
  other.setString("velinto.keychain.store", "file");
  ASSERT_TRUE(other.save());

  store.setString("velinto.workspaceTitle.A.B", "Build");
  store.setString("velinto.workspaceTitle.A.B", "Build");  // same value: silent
  store.setBoolean("velinto.keepWorkspacesEmpty.A", true);
  store.remove("velinto.keepWorkspacesEmpty.A");
  store.remove("velinto.keepWorkspacesEmpty.A");  // already gone: silent
  EXPECT_FALSE(store.setJsonText("velinto.surfaceExecutorBindings.v1", "{not json"));
  EXPECT_TRUE(store.setJsonText("velinto.surfaceExecutorBindings.v1", R"({"X":{"kind":"codex"}})"));
  EXPECT_EQ(changed, (std::vector<std::string>{"velinto.workspaceTitle.A.B", "velinto.keepWorkspacesEmpty.A",
                                               "velinto.keepWorkspacesEmpty.A", "velinto.surfaceExecutorBindings.v1"}));

  AppDefaults reread = AppDefaults::load();
  EXPECT_EQ(reread.string("velinto.keychain.store"), "file");
  EXPECT_EQ(reread.string("velinto.workspaceTitle.A.B"), "Build");
  EXPECT_FALSE(reread.boolean("velinto.keepWorkspacesEmpty.A"));
  EXPECT_EQ(reread.jsonText("velinto.surfaceExecutorBindings.v1"), R"({"X":{"kind":"codex"}})");
}

TEST(DefaultsStore, AnUnreadableDocumentIsNeverOverwritten) {
  base::testing::ScopedTempDir dir("defaults-store");
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::filesystem::create_directories(dir / "velinto");
  base::testing::write_file(dir / "velinto" / "defaults.json", "{torn");
  DefaultsStore store;
  store.setString("velinto.workspaceTitle.A.B", "Build");
  EXPECT_EQ(store.string("velinto.workspaceTitle.A.B"), "Build");  // in memory only
  EXPECT_TRUE(store.lastSaveError());
  EXPECT_EQ(base::testing::read_file(dir / "velinto" / "defaults.json"), "{torn");
}
