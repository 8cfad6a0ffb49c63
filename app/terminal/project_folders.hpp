// The folders the user works in: the remembered folders (most recent first, at most 40,
// kept across launches), the folders the app treats as accessible, the projects home, new
// project folders and a folder's project subfolders.
//
//   ProjectFolders folders({.store = bookmarkStore});          // restores the remembered ones
//   folders.rememberFolderBookmark(chosen);                    // now first in recentFolderOrder()
//   auto home = folders.resolvedProjectsHomeURL(settings.projectsHome);
//   auto made = folders.createProjectFolder(" my-app ", home->url);   // throws CommandFailure
//
// On Linux a folder's bookmark is its absolute path: it resolves while something exists at
// that path, and every remembered folder counts as accessible (there is no sandbox access to
// start). The sandboxed branches stay for a layout that has one. Main thread only.
#pragma once

#include "base/observer.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velinto::terminal {

// Where the list of bookmarks lives ("velinto.folderBookmarks.v1" in the app's defaults):
// the stored blobs oldest first, or none when absent or not a list of blobs.
struct FolderBookmarkStore {
  std::function<std::optional<std::vector<std::string>>()> load;
  std::function<void(const std::vector<std::string>&)> save;
};

// The folders whose access is open. Starting access is the platform's; here it never
// succeeds, so outside a sandbox a path is simply recorded.
class ScopedFolders {
 public:
  explicit ScopedFolders(bool sandboxed) : sandboxed_(sandboxed) {}
  void access(const std::filesystem::path& url, const std::string& path);
  void retain(const std::set<std::string>& only);
  const std::set<std::string>& keys() const { return keys_; }

 private:
  bool sandboxed_;
  std::set<std::string> keys_;
  std::map<std::string, std::filesystem::path> active_;
};

// The store the app uses: the app's defaults document, read at each load and rewritten at
// each save (a failed save is logged; the folders stay remembered for this run).
FolderBookmarkStore appDefaultsFolderBookmarks();

class ProjectFolders {
 public:
  static constexpr std::size_t kMaxBookmarks = 40;

  struct Options {
    FolderBookmarkStore store{};
    bool sandboxed = false;
    // The home folder the default projects homes are looked for in; empty: $HOME.
    std::string home{};
  };

  explicit ProjectFolders(Options options);

  // Remembers a folder (creating its bookmark); it becomes the first of recentFolderOrder().
  void rememberFolderBookmark(const std::filesystem::path& folder);
  // Paths of the remembered folders, most recent first.
  const std::vector<std::string>& recentFolderOrder() const { return recentFolderOrder_; }
  base::Subscription onRecentFoldersChanged(std::function<void()> f) { return recentChanged_.subscribe(std::move(f)); }
  // The folders the app can offer: remembered and accessible ones that exist, without the
  // home folder, container paths, the projects home itself or a folder twice.
  std::vector<std::filesystem::path> bookmarkedFolderURLs() const;
  const ScopedFolders& scopedFolders() const { return scopedFolders_; }

  struct ProjectsHome {
    std::filesystem::path url;
    bool isConfigured = false;  // false: one of the default folders under home
  };
  // The configured projects home when it exists as a folder; with nothing configured the
  // first existing of ~/works/repos, ~/Projects, ~/Developer, ~/Code (none in a sandbox).
  std::optional<ProjectsHome> resolvedProjectsHomeURL(const std::optional<std::string>& configured);
  const std::optional<std::string>& cachedProjectsHomePath() const { return cachedProjectsHomePath_; }

  // Creates (or finds) the folder `name` in `parent` and remembers it. Throws CommandFailure
  // "Enter a project folder name.", "Project name cannot start with a dot.", "Project name
  // cannot contain path separators or '..'.", "A file named 'N' already exists in projects
  // home." or the file system's error.
  std::filesystem::path createProjectFolder(const std::string& name, const std::filesystem::path& parent);

  // The folder's project subfolders, newest first (equal dates by name in natural order),
  // without hidden ones and "_wt", "node_modules", "build", "artifacts", "archives",
  // "scratch"; at most `limit`. Unreadable folders give none.
  static std::vector<std::filesystem::path> listProjectSubfolders(const std::filesystem::path& folder, std::ptrdiff_t limit);

 private:
  struct Entry {
    std::string path;
    std::string data;
  };
  void restoreFolderBookmarks();
  void storeFolderBookmarks(std::vector<Entry> entries);
  std::vector<std::string> storedBlobs() const;

  Options options_;
  ScopedFolders scopedFolders_;
  std::vector<std::string> recentFolderOrder_;
  std::optional<std::string> cachedProjectsHomePath_;
  std::set<std::string> projectsHomeBookmarkLookups_;
  base::Signal<> recentChanged_;
};

// Finder-like name order: letters without regard to case, digit runs by their value.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace velinto::terminal
