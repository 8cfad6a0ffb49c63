#include <gtest/gtest.h>

#include "app/workspace/saved_session_locator.hpp"
#include "app/workspace/tests/model_fixture.hpp"

using namespace velinto::workspace;
using namespace velinto::workspace::testing;
namespace fs = std::filesystem;

TEST(MoveSurface, OwnedTabsMoveToOtherManageableWorkspacesAndKeepTheirKey) {
  ModelFixture f;
  f.records = {f.tab(U("01"), U("A0")), f.tab(U("02"), U("B0")), f.tab(U("03"), U("C0"))};
  auto& m = f.make();
  m.setDiscoveredWorkspaces({mirrored(U("D0"), "zuzi", {U("11")})});
  m.publishWorkspaces();

  std::vector<base::Uuid> ids;
  for (const auto& w : m.moveDestinations(U("01"), U("A0"), f.profile)) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<base::Uuid>{U("B0"), U("C0")}));  // never the source or the mirror
  EXPECT_TRUE(m.moveDestinations(U("11"), U("D0"), f.profile).empty());  // a mirror tab stays
  auto other = f.profile;
  other.name = "Other";
  EXPECT_TRUE(m.moveDestinations(U("01"), U("A0"), other).empty());

  EXPECT_FALSE(m.moveSurface(U("01"), U("A0"), U("D0"), f.profile));
  EXPECT_EQ(m.host().surface(U("01").str_upper())->workspaceId, U("A0").str_upper());

  EXPECT_EQ(m.surfaceKey(U("A0"), U("01")), U("A0").str_upper() + "/" + U("01").str_upper());
  ASSERT_TRUE(m.moveSurface(U("01"), U("A0"), U("B0"), f.profile));
  EXPECT_EQ(m.selected(), U("B0"));
  EXPECT_EQ(m.selectedSurface(), U("01"));
  EXPECT_EQ(tabIds(m.workspaces()[0]), (std::vector<base::Uuid>{U("02"), U("01")}));
  EXPECT_EQ(m.surfaceKey(U("B0"), U("01")), U("A0").str_upper() + "/" + U("01").str_upper());
  EXPECT_EQ(m.surfaceKey(std::nullopt, std::nullopt), "-/-");
  EXPECT_EQ(m.surfaceKey(std::nullopt, U("77")), "-/" + U("77").str_upper());
}

TEST(NoteSurfaceCwd, TrimmedAndSilentWhenUnchanged) {
  ModelFixture f;
  auto& m = f.make();
  int notes = 0;
  auto sub = m.onChanged([&](Field field) { notes += field == Field::observedSurfaceCwds; });
  m.noteSurfaceCwd("  /src/app \n", U("11"));
  m.noteSurfaceCwd("/src/app", U("11"));
  m.noteSurfaceCwd(" \n", U("11"));
  m.noteSurfaceCwd("/x", std::nullopt);
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(m.surfaceCwd(U("11")), "/src/app");
}

TEST(RecentProjectFolders, BookmarksThenCurrentThenTabsEachFolderOnce) {
  ModelFixture f;
  std::vector<fs::path> folders;
  for (int i = 0; i < 12; ++i) {
    folders.push_back(f.dir / ("p" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  fs::create_symlink(folders[0], f.dir / "link-to-p0");
  ::setenv("HOME", folders[11].c_str(), 1);  // the last tab's folder is the home folder
  f.services.bookmarkedFolderURLs = [&] { return std::vector<fs::path>{folders[0], f.dir / "link-to-p0", folders[1]}; };
  for (int i = 0; i < 9; ++i) {
    auto t = f.tab(N(i + 1), U("A0"));
    t.cwd = folders[static_cast<size_t>(i + 3)].string();
    f.records.push_back(t);
  }
  auto& m = f.make();
  auto recent = m.recentProjectFolderURLs(folders[2].string(), std::nullopt, 8);
  std::vector<fs::path> want = {folders[0], folders[1], folders[2], folders[3], folders[4], folders[5], folders[6], folders[7]};
  EXPECT_EQ(recent, want);
  EXPECT_TRUE(m.recentProjectFolderURLs(folders[2].string(), std::nullopt, 0).empty());
  // Missing folders and the home folder are not offered.
  auto few = m.recentProjectFolderURLs((f.dir / "missing").string(), std::nullopt, 20);
  std::vector<std::string> names;
  for (const auto& p : few) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"p0", "p1", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}));  // not p11: it is home
}

// ---- Saved session location ----

namespace {

struct Agent {
  base::testing::ScopedTempDir dir{"saved-session"};
  fs::path agent = dir / "agent";
  Agent() {
    fs::create_directories(agent / "sessions" / "--proj--");
    fs::create_directories(agent / "subagent-sessions");
    ::setenv("HOME", dir.path().c_str(), 1);
  }
  fs::path journal(const fs::path& relative) {
    base::testing::write_file(agent / relative, "{}\n");
    return agent / relative;
  }
  std::optional<fs::path> resolve(const std::string& recorded) {
    return SavedSessionLocator::resolveFile(LedgerTarget{"no-such-session", std::nullopt, recorded}, agent.string());
  }
};

}  // namespace

TEST(SavedSessionLocator, OnlyJournalsInsideTheSessionFoldersAreAccepted) {
  Agent a;
  const auto ok = a.journal("sessions/--proj--/one.jsonl");
  const auto caps = a.journal("subagent-sessions/two.JSONL");
  a.journal("sessions/--proj--/three.json");
  fs::create_directories(a.agent / "sessions" / "dir.jsonl");
  base::testing::write_file(a.dir / "home.jsonl", "{}\n");
  base::testing::write_file(a.dir / "outside.jsonl", "{}\n");
  fs::create_symlink(a.dir / "outside.jsonl", a.agent / "sessions" / "escape.jsonl");
  fs::create_symlink(ok, a.agent / "sessions" / "alias.jsonl");

  const struct {
    const char* name;
    std::string recorded;
    std::optional<fs::path> want;
  } kCases[] = {
      {"absolute inside sessions", ok.string(), fs::canonical(ok)},
      {"relative to the agent folder", "sessions/--proj--/one.jsonl", fs::canonical(ok)},
      {"capital extension in subagent sessions", caps.string(), fs::canonical(caps)},
      {"tilde into the home folder", "~/home.jsonl", std::nullopt},
      {"json, not jsonl", "sessions/--proj--/three.json", std::nullopt},
      {"a directory named .jsonl", "sessions/dir.jsonl", std::nullopt},
      {"the sessions folder itself", "sessions", std::nullopt},
      {"dot-dot out of the folder", "sessions/../../outside.jsonl", std::nullopt},
      {"a link to a file outside", "sessions/escape.jsonl", std::nullopt},
      {"a link even to a journal inside", "sessions/alias.jsonl", std::nullopt},
      {"missing", "sessions/none.jsonl", std::nullopt},
      {"blank", "  \n", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.resolve(c.recorded), c.want);
  }
}

TEST(SavedSessionLocator, ProjectFilesAreCheckedAgainstTheResolvedRoot) {
  Agent a;
  const fs::path real = a.dir / "project";
  fs::create_directories(real / "src");
  base::testing::write_file(real / "src" / "main.cpp", "int main() {}\n");
  fs::create_symlink(real, a.dir / "via-link");
  using Check = SavedSessionLocator::FileCheck;
  const struct {
    const char* name;
    fs::path root;
    std::string relative;
    Check want;
  } kCases[] = {
      {"existing file", real, "src/main.cpp", {false, true}},
      {"root through a link", a.dir / "via-link", "src/main.cpp", {false, true}},
      {"missing folder and file", real, "src/new/file.cpp", {false, false}},
      {"a folder is not a file", real, "src", {false, false}},
      {"climbing out", real, "../agent/sessions", {true, false}},
      {"the root itself", real, "", {true, false}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SavedSessionLocator::inspectProjectFile(c.relative, c.root), c.want);
  }
}
