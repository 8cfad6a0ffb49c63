#include "app/command/command_failure.hpp"
#include "app/terminal/project_folders.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace velinto::terminal;
namespace fs = std::filesystem;

namespace {

// The defaults' value, as the app would keep it between launches.
struct MemoryStore {
  std::optional<std::vector<std::string>> blobs;
  int saves = 0;
  FolderBookmarkStore store() {
    return {[this] { return blobs; }, [this](const std::vector<std::string>& b) {
              blobs = b;
              ++saves;
            }};
  }
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One reference time, so folders touched "100 s ago" have equal dates.
void touch(const fs::path& p, int secondsAgo) {
  static const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(p, now - std::chrono::seconds(secondsAgo));
}

}  // namespace

TEST(ProjectFolders, RemembersAtMostFortyMostRecentFirst) {
  base::testing::ScopedTempDir dir("bookmarks");
  MemoryStore memory;
  ProjectFolders folders({.store = memory.store(), .home = dir.path().string()});
  std::vector<fs::path> made;
  for (int i = 0; i < 41; ++i) {
    made.push_back(dir.path() / ("f" + std::to_string(i)));
    fs::create_directories(made.back());
    folders.rememberFolderBookmark(made.back());
  }
  ASSERT_EQ(folders.recentFolderOrder().size(), 40u);
  EXPECT_EQ(folders.recentFolderOrder().front(), made[40].string());
  EXPECT_EQ(folders.recentFolderOrder().back(), made[1].string());
  EXPECT_EQ(memory.blobs->size(), 40u);
  EXPECT_FALSE(folders.scopedFolders().keys().contains(made[0].string())) << "the dropped folder loses its access";

  // Remembered again: first, and once.
  folders.rememberFolderBookmark(made[5] / ".");
  EXPECT_EQ(folders.recentFolderOrder().front(), made[5].string());
  EXPECT_EQ(std::count(folders.recentFolderOrder().begin(), folders.recentFolderOrder().end(), made[5].string()), 1);
  EXPECT_EQ(folders.recentFolderOrder().size(), 40u);
}

TEST(ProjectFolders, RestoresWhatStillResolves) {
  base::testing::ScopedTempDir dir("restore");
  fs::create_directories(dir.path() / "kept");
  fs::create_directories(dir.path() / "gone");
  MemoryStore memory;
  {
    ProjectFolders first({.store = memory.store(), .home = dir.path().string()});
    first.rememberFolderBookmark(dir.path() / "gone");
    first.rememberFolderBookmark(dir.path() / "kept");
  }
  fs::remove(dir.path() / "gone");
  memory.blobs->push_back("relative/path");
  memory.blobs->push_back("");
  ProjectFolders next({.store = memory.store(), .home = dir.path().string()});
  EXPECT_EQ(next.recentFolderOrder(), (std::vector<std::string>{(dir.path() / "kept").string()}));
  EXPECT_EQ(memory.blobs->size(), 1u) << "the cleaned list is stored";
  EXPECT_TRUE(next.scopedFolders().keys().contains((dir.path() / "kept").string()));

  MemoryStore absent;
  ProjectFolders empty({.store = absent.store(), .home = dir.path().string()});
  EXPECT_TRUE(empty.recentFolderOrder().empty());
  EXPECT_EQ(absent.saves, 0) << "nothing stored when there was nothing";
}

TEST(ProjectFolders, RememberedFoldersSurviveARelaunchThroughTheAppDefaults) {
  base::testing::ScopedTempDir dir("defaults-bookmarks");
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  const fs::path defaultsFile = dir.path() / "config/velinto/defaults.json";
  for (const char* name : {"one", "two"}) fs::create_directories(dir.path() / name);
  {
    ProjectFolders first({.store = appDefaultsFolderBookmarks(), .home = dir.path().string()});
    EXPECT_TRUE(first.recentFolderOrder().empty());
    first.rememberFolderBookmark(dir.path() / "one");
    first.rememberFolderBookmark(dir.path() / "two");
  }
  ProjectFolders next({.store = appDefaultsFolderBookmarks(), .home = dir.path().string()});
  EXPECT_EQ(next.recentFolderOrder(),
            (std::vector<std::string>{(dir.path() / "two").string(), (dir.path() / "one").string()}));
  EXPECT_EQ(modeOf(defaultsFile), 0600u);

  // A defaults document that cannot be parsed restores nothing and is never overwritten.
  std::ofstream(defaultsFile, std::ios::trunc) << "{\"torn";
  ProjectFolders torn({.store = appDefaultsFolderBookmarks(), .home = dir.path().string()});
  EXPECT_TRUE(torn.recentFolderOrder().empty());
  torn.rememberFolderBookmark(dir.path() / "one");
  EXPECT_EQ(torn.recentFolderOrder().size(), 1u) << "remembered for this run";
  std::ifstream in(defaultsFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"torn");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ProjectFolders, SandboxedAccessIsRecordedOnlyWhenStarted) {
  ScopedFolders sandboxed(true), plain(false);
  sandboxed.access("/srv/a", "/srv/a");
  plain.access("/srv/a", "/srv/a");
  EXPECT_TRUE(sandboxed.keys().empty());
  EXPECT_TRUE(plain.keys().contains("/srv/a"));
  plain.retain({});
  EXPECT_TRUE(plain.keys().empty());
}

TEST(ProjectFolders, CreatesProjectFoldersSafely) {
  base::testing::ScopedTempDir dir("create");
  const fs::path home = dir.path() / "Projects";
  fs::create_directories(home / "existing");
  fs::permissions(home / "existing", fs::perms::owner_all);
  std::ofstream(home / "notes") << "x";
  MemoryStore memory;
  ProjectFolders folders({.store = memory.store(), .home = dir.path().string()});

  const struct {
    const char* name;
    std::string input, error;
  } kRefused[] = {
      {"empty", "  \n", "Enter a project folder name."},
      {"dot", ".secret", "Project name cannot start with a dot."},
      {"slash", "a/b", "Project name cannot contain path separators or '..'."},
      {"backslash", "a\\b", "Project name cannot contain path separators or '..'."},
      {"two dots", "a..b", "Project name cannot contain path separators or '..'."},
      {"nul", std::string("a\0b", 3), "Project name cannot contain path separators or '..'."},
      {"a file", "notes", "A file named 'notes' already exists in projects home."},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    try {
      folders.createProjectFolder(c.input, home);
      ADD_FAILURE() << "accepted";
    } catch (const velinto::command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.error);
    }
  }
  EXPECT_EQ(fs::directory_iterator(home) == fs::directory_iterator(), false);
  EXPECT_FALSE(fs::exists(dir.path() / "b")) << "nothing made outside the parent";
  EXPECT_TRUE(folders.recentFolderOrder().empty());
  EXPECT_TRUE(folders.scopedFolders().keys().empty()) << "access to the parent is trimmed after a refusal";

  auto made = folders.createProjectFolder("  my app ", home);
  EXPECT_EQ(made, home / "my app");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(modeOf(made), 0755u);
  EXPECT_EQ(folders.recentFolderOrder().front(), made.string());

  EXPECT_EQ(folders.createProjectFolder("existing", home), home / "existing");
  EXPECT_EQ(modeOf(home / "existing"), 0700u) << "an existing folder keeps its mode";
}

TEST(ProjectFolders, ResolvesTheProjectsHome) {
  base::testing::ScopedTempDir dir("home");
  fs::create_directories(dir.path() / "Projects");
  fs::create_directories(dir.path() / "Code");
  fs::create_directories(dir.path() / "chosen");
  MemoryStore memory;
  ProjectFolders folders({.store = memory.store(), .home = dir.path().string()});

  auto found = folders.resolvedProjectsHomeURL(std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, dir.path() / "Projects");
  EXPECT_FALSE(found->isConfigured);
  EXPECT_EQ(folders.cachedProjectsHomePath(), (dir.path() / "Projects").string());

  auto configured = folders.resolvedProjectsHomeURL(" " + (dir.path() / "chosen").string() + "/ ");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->url, dir.path() / "chosen");
  EXPECT_TRUE(configured->isConfigured);

  EXPECT_FALSE(folders.resolvedProjectsHomeURL((dir.path() / "missing").string()));
  EXPECT_EQ(folders.cachedProjectsHomePath(), std::nullopt);

  ProjectFolders sandboxed({.store = memory.store(), .sandboxed = true, .home = dir.path().string()});
  EXPECT_FALSE(sandboxed.resolvedProjectsHomeURL(std::nullopt));
}

TEST(ProjectFolders, OffersRememberedFoldersButNotDefaultsOrMissingOnes) {
  base::testing::ScopedTempDir dir("offer");
  const fs::path projects = dir.path() / "Projects";
  fs::create_directories(projects / "app");
  fs::create_directories(dir.path() / "gone");
  fs::create_directory_symlink(projects / "app", dir.path() / "app-link");
  MemoryStore memory;
  ProjectFolders folders({.store = memory.store(), .home = dir.path().string()});
  ASSERT_TRUE(folders.resolvedProjectsHomeURL(std::nullopt));
  for (const fs::path& p : {projects, projects / "app", dir.path() / "gone", dir.path() / "app-link"})
    folders.rememberFolderBookmark(p);
  fs::remove(dir.path() / "gone");
  EXPECT_EQ(folders.bookmarkedFolderURLs(), (std::vector<fs::path>{dir.path() / "app-link"}))
      << "the link and the folder are one; the projects home and a removed folder are not offered";
}

TEST(ProjectFolders, ListsProjectSubfoldersNewestFirst) {
  base::testing::ScopedTempDir dir("list");
  const fs::path home = dir.path();
  for (const char* name : {"node_modules", ".hidden", "build", "p9", "p10", "older"}) fs::create_directories(home / name);
  std::ofstream(home / "file.txt") << "x";
  touch(home / "older", 500);
  touch(home / "p9", 100);
  touch(home / "p10", 100);
  touch(home / "node_modules", 1);
  EXPECT_EQ(ProjectFolders::listProjectSubfolders(home, 8), (std::vector<fs::path>{home / "p9", home / "p10", home / "older"}));
  EXPECT_EQ(ProjectFolders::listProjectSubfolders(home, 2), (std::vector<fs::path>{home / "p9", home / "p10"}));
  EXPECT_TRUE(ProjectFolders::listProjectSubfolders(home, 0).empty());
  EXPECT_TRUE(ProjectFolders::listProjectSubfolders(home / "missing", 8).empty());
}

TEST(ProjectFolders, NaturalNameOrder) {
  const struct {
    const char *a, *b;
    bool less;
  } kCases[] = {{"p9", "p10", true}, {"p10", "p9", false}, {"Alpha", "beta", true}, {"beta", "Alpha", false},
                {"a", "ab", true},   {"x2y", "x2z", true}, {"v007", "v8", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(naturalLess(c.a, c.b), c.less);
  }
}
