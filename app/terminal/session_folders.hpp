// What the views show of a working folder, and which folders they offer. A conversation's
// or terminal's folder is classified once: its standardised path, a short name, a display
// path with the home folder written "~", and whether it is a real project choice or only a
// default (the home folder, the projects home itself, a sandbox container path, nothing).
//
//   SessionFolderInfo info(cwd, settings.projectsHome);
//   tab.setTitle(info.folderName);  header.setText(info.displayPath);
//   auto quick = SessionFolderInfo::mergedQuickFolders(recent, projects, home, current, 8);
//
// Nothing here reports errors: unreadable files, bad JSON and missing folders give the
// empty or absent results. Plain values; safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velinto::terminal {

// The path without "." and ".." components and without a trailing "/" ("/" stays "/").
std::string standardizedPath(const std::string& path);
// The standardised path with symbolic links resolved as far as the path exists.
std::string resolvedPath(const std::string& path);

// The configured projects home in the form it is stored: trimmed, "~" and "~/..." against
// the user's home folder, standardised; none when empty.
std::optional<std::string> normalizeProjectsHome(const std::optional<std::string>& configured);

struct SessionFolderInfo {
  std::string standardizedPath;  // empty when no folder was given
  bool isHome = false;
  bool isProjectsHomeRoot = false;
  bool isContainerOrMissing = false;
  bool isUnchosenDefault = false;  // home, projects home root, container or missing
  std::string folderName;          // "No folder", "Home" or the last component
  std::string displayPath;         // "~" for the home folder, "~/..." below it

  SessionFolderInfo(const std::optional<std::string>& cwd, const std::optional<std::string>& projectsHomePath);
  friend bool operator==(const SessionFolderInfo&, const SessionFolderInfo&) = default;

  // The user's real home folder (the user database's, standardised), computed once.
  static const std::string& userHomePath();
  // The path with the home folder written "~" ("~/rest" below it).
  static std::string abbreviatedPath(const std::string& path);
  // The folder when it exists as a directory.
  std::optional<std::filesystem::path> validDirectoryURL() const;

  // The composer's quick folders: recent folders inside the projects home, then the
  // projects home's own projects, then the other recent folders; never a default, a
  // missing folder, the excluded folder or one folder twice; at most `limit`.
  static std::vector<std::filesystem::path> mergedQuickFolders(const std::vector<std::filesystem::path>& recent,
                                                               const std::vector<std::filesystem::path>& homeProjects,
                                                               const std::optional<std::string>& projectsHomePath,
                                                               const std::optional<std::string>& excludingPath,
                                                               std::ptrdiff_t limit);
};

// The "cwd" a session journal recorded in its header line (the first 4096 bytes, up to
// the first line feed), trimmed; none when unreadable, not JSON or empty.
std::optional<std::string> sessionHeaderCwd(const std::filesystem::path& file);

}  // namespace velinto::terminal
