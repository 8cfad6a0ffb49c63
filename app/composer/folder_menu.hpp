// The project folder menu of the composer's controls row, as data: its label (symbol,
// title, help, accessible name) and its sections: the current folder with "Show in file
// manager", the quick folders to switch to, "New project…" and "Open folder…". Choices go
// to the window; the menu changes nothing itself.
//
//   FolderMenu m = folderMenu({.cwd = "/home/me/code/app", .projectsHome = "/home/me/code"});
//   m.title;   // "app"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velinto::composer {

struct FolderMenuInputs {
  std::optional<std::string> cwd{};           // the conversation's working folder
  std::optional<std::string> projectsHome{};  // the projects home, when one is configured
  std::vector<std::filesystem::path> recent{};        // recent project folders, newest first
  std::vector<std::filesystem::path> homeProjects{};  // the folders in the projects home
  double layoutWidth = 1280;
};

struct FolderEntry {
  std::string name, displayPath;
  std::filesystem::path path;
};

struct FolderMenu {
  std::string symbol;          // "folder.badge.plus" for the unchosen default, else "folder"
  std::string title;
  bool titleMedium = false;    // medium weight for the unchosen default
  int titleMaxWidth = 220;
  std::string help, accessibleName;
  // The current folder's section: its display path and the folder to reveal.
  std::optional<std::string> currentHeader{};
  std::optional<std::filesystem::path> currentFolder{};
  std::vector<FolderEntry> switchTo;  // "Switch to" (absent when empty)
  bool newProject = false;            // "New project…" (a projects home is configured)
};

FolderMenu folderMenu(const FolderMenuInputs& in);

}  // namespace velinto::composer
