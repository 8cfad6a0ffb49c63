#include "app/terminal/session_folders.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using velinto::terminal::normalizeProjectsHome;
using velinto::terminal::sessionHeaderCwd;
using velinto::terminal::SessionFolderInfo;
namespace fs = std::filesystem;

namespace {

const std::string& home() { return SessionFolderInfo::userHomePath(); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(SessionFolderInfo, ClassifiesFolders) {
  base::testing::ScopedTempDir dir("folders");
  const std::string projects = (dir.path() / "works").string();
  fs::create_directories(projects);
  fs::create_directory_symlink(projects, dir.path() / "link-to-works");
  const struct {
    const char* name;
    std::optional<std::string> cwd;
    std::string path, folderName, displayPath;
    bool isHome, isProjectsHomeRoot, isContainerOrMissing, isUnchosenDefault;
  } kCases[] = {
      {"absent", std::nullopt, "", "No folder", "", false, false, true, true},
      {"spaces only", "  \n ", "", "No folder", "", false, false, true, true},
      {"tilde", "~", home(), "Home", "~", true, false, false, true},
      {"the home path", home() + "/", home(), "Home", "~", true, false, false, true},
      {"below home", "~/code/app", home() + "/code/app", "app", "~/code/app", false, false, false, false},
      {"container", "/Users/x/Library/Containers/com.a/Data", "/Users/x/Library/Containers/com.a/Data", "No folder", "",
       false, false, true, true},
      {"projects home", projects + "/./", projects, "works", projects, false, true, false, true},
      {"projects home through a link", (dir.path() / "link-to-works").string(), (dir.path() / "link-to-works").string(),
       "link-to-works", (dir.path() / "link-to-works").string(), false, true, false, true},
      {"a project", projects + "/app/../site", projects + "/site", "site", projects + "/site", false, false, false, false},
      {"root", "/", "/", "/", "/", false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionFolderInfo info(c.cwd, projects);
    EXPECT_EQ(info.standardizedPath, c.path);
    EXPECT_EQ(info.folderName, c.folderName);
    EXPECT_EQ(info.displayPath, c.displayPath);
    EXPECT_EQ(info.isHome, c.isHome);
    EXPECT_EQ(info.isProjectsHomeRoot, c.isProjectsHomeRoot);
    EXPECT_EQ(info.isContainerOrMissing, c.isContainerOrMissing);
    EXPECT_EQ(info.isUnchosenDefault, c.isUnchosenDefault);
  }
  EXPECT_EQ(SessionFolderInfo("~", std::nullopt), SessionFolderInfo(home(), std::nullopt));
}

TEST(SessionFolderInfo, AbbreviatesOnlyBelowTheHomeFolder) {
  EXPECT_EQ(SessionFolderInfo::abbreviatedPath(home()), "~");
  EXPECT_EQ(SessionFolderInfo::abbreviatedPath(home() + "/a/b/"), "~/a/b");
  EXPECT_EQ(SessionFolderInfo::abbreviatedPath(home() + "-other/a"), home() + "-other/a") << "a sibling with a longer name";
  EXPECT_EQ(SessionFolderInfo::abbreviatedPath(""), "");
  EXPECT_EQ(SessionFolderInfo::abbreviatedPath("/"), "/");
}

TEST(SessionFolderInfo, NormalisesTheProjectsHome) {
  EXPECT_EQ(normalizeProjectsHome(std::nullopt), std::nullopt);
  EXPECT_EQ(normalizeProjectsHome(" \t"), std::nullopt);
  EXPECT_EQ(normalizeProjectsHome("~"), home());
  EXPECT_EQ(normalizeProjectsHome(" ~/Projects/ "), home() + "/Projects");
  EXPECT_EQ(normalizeProjectsHome("/srv/./code/../repos/"), "/srv/repos");
}

TEST(SessionFolderInfo, QuickFoldersSkipDefaultsMissingExcludedAndDuplicates) {
  base::testing::ScopedTempDir dir("quick");
  const fs::path projects = dir.path() / "projects";
  for (const char* name : {"a", "b", "c"}) fs::create_directories(projects / name);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(projects / "a", dir.path() / "a-link");
  const std::vector<fs::path> recent = {dir.path() / "elsewhere", projects / "b", dir.path() / "a-link",
                                        dir.path() / "missing", home(), projects, "/x/Library/Containers/y"};
  const std::vector<fs::path> homeProjects = {projects / "a", projects / "c"};

  auto quick = SessionFolderInfo::mergedQuickFolders(recent, homeProjects, projects.string(), std::nullopt, 8);
  // Recent ones inside the projects home first (b, then a through its link), then the
  // home's projects (a again is the same folder), then the other recent ones.
  EXPECT_EQ(quick, (std::vector<fs::path>{projects / "b", dir.path() / "a-link", projects / "c", dir.path() / "elsewhere"}));

  auto excluded = SessionFolderInfo::mergedQuickFolders(recent, homeProjects, projects.string(), (projects / "b").string(), 2);
  EXPECT_EQ(excluded, (std::vector<fs::path>{dir.path() / "a-link", projects / "c"}));
  EXPECT_TRUE(SessionFolderInfo::mergedQuickFolders(recent, homeProjects, projects.string(), std::nullopt, 0).empty());
  auto noHome = SessionFolderInfo::mergedQuickFolders(recent, {}, std::nullopt, std::nullopt, 8);
  EXPECT_EQ(noHome, (std::vector<fs::path>{dir.path() / "elsewhere", projects / "b", dir.path() / "a-link", projects}))
      << "without a projects home, the projects folder is an ordinary choice";
}

TEST(SessionHeaderCwd, ReadsTheJournalsHeaderLine) {
  base::testing::ScopedTempDir dir("header");
  const std::string longHeader = R"({"cwd":"/a","pad":")" + std::string(5000, 'x') + "\"}\n";
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  } kCases[] = {
      {"header", "{\"type\":\"session\",\"cwd\":\" /work/app \"}\n{\"cwd\":\"/no\"}\n", "/work/app"},
      {"no line feed", R"({"cwd":"/one/line"})", "/one/line"},
      {"number", "{\"cwd\":7}\n", std::nullopt},
      {"empty cwd", "{\"cwd\":\"  \"}\n", std::nullopt},
      {"not json", "cwd=/x\n", std::nullopt},
      {"array", "[\"/x\"]\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"first line over 4096 bytes", longHeader, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write(dir.path() / "s.jsonl", c.bytes);
    EXPECT_EQ(sessionHeaderCwd(dir.path() / "s.jsonl"), c.want);
  }
  EXPECT_EQ(sessionHeaderCwd(dir.path() / "absent.jsonl"), std::nullopt);
}
