// The project folder menu from its edge cases, on real folders: the unchosen default,
// home, the projects home root, a chosen folder that is gone, quick folders filtered after
// standardising, and the new-project row through the window's handler.
#include <gtest/gtest.h>

#include "app/composer/folder_menu.hpp"
#include "app/terminal/session_folders.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::composer {
namespace {

namespace fs = std::filesystem;

class FolderMenuTest : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir root{"composer-folders"};
  fs::path projects = root / "projects";
  fs::path app = projects / "app";
  fs::path tool = projects / "tool";
  void SetUp() override {
    fs::create_directories(app);
    fs::create_directories(tool);
  }
  std::vector<std::string> names(const FolderMenu& m) {
    std::vector<std::string> out;
    for (const auto& e : m.switchTo) out.push_back(e.name);
    return out;
  }
};

TEST_F(FolderMenuTest, NoWorkingFolder) {
  for (std::optional<std::string> cwd : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    FolderMenu m = folderMenu({.cwd = cwd, .recent = {app}, .layoutWidth = 1100});
    EXPECT_EQ(m.symbol, "folder.badge.plus");
    EXPECT_EQ(m.title, "Folder");
    EXPECT_EQ(m.help, "No project folder selected");
    EXPECT_EQ(m.accessibleName, "Choose project folder");
    EXPECT_FALSE(m.currentFolder);
    EXPECT_EQ(names(m), (std::vector<std::string>{"app"}));
    EXPECT_FALSE(m.newProject);
    EXPECT_EQ(folderMenu({.cwd = cwd, .layoutWidth = 1101}).title, "Choose folder");
  }
}

TEST_F(FolderMenuTest, HomeAndTheProjectsHomeRoot) {
  FolderMenu home = folderMenu({.cwd = "~", .projectsHome = projects.string(), .layoutWidth = 1100});
  EXPECT_EQ(home.title, "Home");
  EXPECT_EQ(home.help, "Currently in Home (~)");
  EXPECT_EQ(home.titleMaxWidth, 96);
  FolderMenu rootMenu = folderMenu({.cwd = projects.string(), .projectsHome = projects.string()});
  EXPECT_EQ(rootMenu.help, "Pick or create a project");
  EXPECT_FALSE(rootMenu.currentFolder);
  EXPECT_TRUE(rootMenu.newProject);
  EXPECT_EQ(rootMenu.titleMaxWidth, 220);
}

TEST_F(FolderMenuTest, AChosenFolderAndItsQuickFolders) {
  FolderMenu m = folderMenu({.cwd = app.string(),
                             .projectsHome = projects.string(),
                             .recent = {projects / "tool" / ".." / "app", tool},
                             .homeProjects = {app, tool}});
  EXPECT_EQ(m.symbol, "folder");
  EXPECT_EQ(m.title, "app");
  EXPECT_FALSE(m.titleMedium);
  EXPECT_EQ(m.accessibleName, "Project folder app");
  ASSERT_TRUE(m.currentFolder);
  EXPECT_EQ(m.currentHeader, m.help);
  EXPECT_EQ(names(m), (std::vector<std::string>{"tool"})) << "the current folder, reached through '..', is left out";

  // The folder is gone: no current-folder section, and no quick folder is filtered out.
  fs::remove_all(app);
  FolderMenu gone = folderMenu({.cwd = app.string(), .projectsHome = projects.string(), .homeProjects = {tool}});
  EXPECT_FALSE(gone.currentFolder);
  EXPECT_EQ(names(gone), (std::vector<std::string>{"tool"}));
}

}  // namespace
}  // namespace velinto::composer
