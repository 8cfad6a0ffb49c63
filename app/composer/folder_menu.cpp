#include "app/composer/folder_menu.hpp"

#include "app/composer/composer_rules.hpp"
#include "app/terminal/session_folders.hpp"

namespace velinto::composer {

namespace fs = std::filesystem;
using terminal::SessionFolderInfo;

FolderMenu folderMenu(const FolderMenuInputs& in) {
  const std::optional<std::string> cwd = in.cwd && !trimmed(*in.cwd).empty() ? in.cwd : std::nullopt;
  const SessionFolderInfo info(cwd, in.projectsHome);
  const bool compact = compactWidth(in.layoutWidth);
  FolderMenu m;
  m.symbol = info.isUnchosenDefault ? "folder.badge.plus" : "folder";
  m.titleMedium = info.isUnchosenDefault;
  m.titleMaxWidth = compact ? 96 : 220;
  if (!info.isUnchosenDefault) m.title = info.folderName;
  else if (!compact) m.title = "Choose folder";
  else m.title = info.isHome ? "Home" : "Folder";
  if (info.isUnchosenDefault && info.isProjectsHomeRoot) m.help = "Pick or create a project";
  else if (info.isUnchosenDefault && info.isHome) m.help = "Currently in Home (~)";
  else if (info.isUnchosenDefault) m.help = "No project folder selected";
  else m.help = info.displayPath;
  m.accessibleName = info.isUnchosenDefault ? "Choose project folder" : "Project folder " + info.folderName;

  if (!info.isUnchosenDefault && !info.isContainerOrMissing) {
    if (auto dir = info.validDirectoryURL()) {
      m.currentHeader = info.displayPath;
      m.currentFolder = *dir;
    }
  }
  auto quick = SessionFolderInfo::mergedQuickFolders(in.recent, in.homeProjects, in.projectsHome, std::nullopt, 8);
  for (const auto& folder : quick) {
    const SessionFolderInfo entry(folder.string(), in.projectsHome);
    // Paths compare standardised: "." and ".." steps to the current folder still match.
    if (m.currentFolder && entry.standardizedPath == info.standardizedPath) continue;
    m.switchTo.push_back({entry.folderName, entry.displayPath, folder});
  }
  m.newProject = in.projectsHome.has_value();
  return m;
}

}  // namespace velinto::composer
