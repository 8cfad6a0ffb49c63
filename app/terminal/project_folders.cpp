#include "project_folders.hpp"

#include "app/command/command_failure.hpp"
#include "app/settings/app_defaults.hpp"
#include "app/settings/text.hpp"
#include "app/terminal/session_folders.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace velinto::terminal {
namespace fs = std::filesystem;
using command::CommandFailure;

namespace {

constexpr const char* kDefaultProjectsHomes[] = {"works/repos", "Projects", "Developer", "Code"};
constexpr const char* kNeverProjects[] = {"_wt", "node_modules", "build", "artifacts", "archives", "scratch"};

bool exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// A bookmark here is the folder's absolute path. Security-scoped ones cannot be made, so a
// sandboxed layout gets none; otherwise the plain one.
std::optional<std::string> createBookmark(const fs::path& url, bool sandboxed) {
  if (sandboxed) return std::nullopt;
  const std::string path = standardizedPath(url.string());
  if (path.empty() || path.front() != '/' || !exists(path)) return std::nullopt;
  return path;
}

// The folder a bookmark names, while something exists there.
std::optional<std::string> resolveBookmark(const std::string& data, bool sandboxed) {
  if (sandboxed || data.empty() || data.front() != '/' || data.find('\0') != std::string::npos) return std::nullopt;
  const std::string path = standardizedPath(data);
  if (!exists(path)) return std::nullopt;
  return path;
}

constexpr const char* kFolderBookmarksKey = "velinto.folderBookmarks.v1";

}  // namespace

FolderBookmarkStore appDefaultsFolderBookmarks() {
  return {[] { return settings::AppDefaults::load().stringList(kFolderBookmarksKey); },
          [](const std::vector<std::string>& blobs) {
            auto defaults = settings::AppDefaults::load();
            if (defaults.stringList(kFolderBookmarksKey) == blobs) return;
            defaults.setStringList(kFolderBookmarksKey, blobs);
            if (auto saved = defaults.save(); !saved)
              base::log::warn("The remembered folders could not be saved: " + saved.error().message);
          }};
}

void ScopedFolders::access(const fs::path& url, const std::string& path) {
  if (keys_.contains(path)) return;
  (void)url;  // no security-scoped access to start on this platform
  if (!active_.contains(path) && sandboxed_) return;
  keys_.insert(path);
}

void ScopedFolders::retain(const std::set<std::string>& only) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (only.contains(*it)) {
      ++it;
      continue;
    }
    active_.erase(*it);
    it = keys_.erase(it);
  }
}

ProjectFolders::ProjectFolders(Options options) : options_(std::move(options)), scopedFolders_(options_.sandboxed) {
  if (options_.home.empty()) {
    const char* home = std::getenv("HOME");
    options_.home = home && *home ? home : SessionFolderInfo::userHomePath();
  }
  options_.home = standardizedPath(options_.home);
  restoreFolderBookmarks();
}

std::vector<std::string> ProjectFolders::storedBlobs() const {
  if (!options_.store.load) return {};
  return options_.store.load().value_or(std::vector<std::string>{});
}

void ProjectFolders::storeFolderBookmarks(std::vector<Entry> entries) {
  if (entries.size() > kMaxBookmarks) entries.erase(entries.begin(), entries.end() - kMaxBookmarks);
  std::vector<std::string> order;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) order.push_back(it->path);
  const bool changed = order != recentFolderOrder_;
  recentFolderOrder_ = std::move(order);
  const std::set<std::string> kept(recentFolderOrder_.begin(), recentFolderOrder_.end());
  scopedFolders_.retain(kept);
  std::erase_if(projectsHomeBookmarkLookups_, [&](const std::string& p) { return !kept.contains(p); });
  std::vector<std::string> blobs;
  for (const auto& e : entries) blobs.push_back(e.data);
  if (options_.store.save) options_.store.save(blobs);
  if (changed) recentChanged_.emit();
}

void ProjectFolders::restoreFolderBookmarks() {
  if (!options_.store.load) return;
  auto stored = options_.store.load();
  if (!stored) return;
  std::vector<Entry> entries;
  for (const auto& blob : *stored) {
    auto path = resolveBookmark(blob, options_.sandboxed);
    if (!path) continue;
    scopedFolders_.access(*path, *path);
    std::erase_if(entries, [&](const Entry& e) { return e.path == *path; });
    entries.push_back({*path, blob});
  }
  storeFolderBookmarks(std::move(entries));
}

void ProjectFolders::rememberFolderBookmark(const fs::path& folder) {
  const std::string path = standardizedPath(folder.string());
  scopedFolders_.access(folder, path);
  const auto stored = storedBlobs();
  const auto bookmark = createBookmark(folder, options_.sandboxed);
  std::vector<Entry> entries;
  for (const auto& blob : stored) {
    auto resolved = resolveBookmark(blob, options_.sandboxed);
    if (!resolved) continue;
    if (*resolved == path && bookmark) continue;
    entries.push_back({*resolved, blob});
  }
  if (bookmark) entries.push_back({path, *bookmark});
  storeFolderBookmarks(std::move(entries));
}

std::vector<fs::path> ProjectFolders::bookmarkedFolderURLs() const {
  const std::string containerHome = SessionFolderInfo::userHomePath();
  std::vector<std::string> candidates = recentFolderOrder_;
  for (const auto& key : scopedFolders_.keys())
    if (std::find(candidates.begin(), candidates.end(), key) == candidates.end()) candidates.push_back(key);
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    const std::string path = standardizedPath(candidate);
    if (path.empty() || path == containerHome || path == options_.home || path.find("/Library/Containers/") != std::string::npos)
      continue;
    if (SessionFolderInfo(path, cachedProjectsHomePath_).isUnchosenDefault) continue;
    if (!seen.insert(resolvedPath(path)).second) continue;
    if (!isDirectory(path)) continue;
    out.emplace_back(path);
  }
  return out;
}

std::optional<ProjectFolders::ProjectsHome> ProjectFolders::resolvedProjectsHomeURL(const std::optional<std::string>& configured) {
  if (auto p = normalizeProjectsHome(configured)) {
    if (!scopedFolders_.keys().contains(*p) && projectsHomeBookmarkLookups_.insert(*p).second) {
      for (const auto& blob : storedBlobs()) {
        auto resolved = resolveBookmark(blob, options_.sandboxed);
        if (resolved && *resolved == *p) {
          scopedFolders_.access(*resolved, *p);
          break;
        }
      }
    }
    if (isDirectory(*p)) {
      cachedProjectsHomePath_ = *p;
      return ProjectsHome{*p, true};
    }
    cachedProjectsHomePath_.reset();
    return std::nullopt;
  }
  if (!options_.sandboxed) {
    for (const char* candidate : kDefaultProjectsHomes) {
      const std::string path = standardizedPath(options_.home + "/" + candidate);
      if (isDirectory(path)) {
        cachedProjectsHomePath_ = path;
        return ProjectsHome{path, false};
      }
    }
  }
  cachedProjectsHomePath_.reset();
  return std::nullopt;
}

fs::path ProjectFolders::createProjectFolder(const std::string& nameText, const fs::path& parentURL) {
  const std::string name = settings::trimmed(nameText);
  if (name.empty()) throw CommandFailure("Enter a project folder name.");
  if (name.front() == '.') throw CommandFailure("Project name cannot start with a dot.");
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name.find("..") != std::string::npos)
    throw CommandFailure("Project name cannot contain path separators or '..'.");

  const std::string parent = standardizedPath(parentURL.string());
  scopedFolders_.access(parentURL, parent);
  // Whatever happens, access to the parent stays open only when it is a remembered folder.
  struct Trim {
    ProjectFolders& self;
    ~Trim() { self.scopedFolders_.retain({self.recentFolderOrder_.begin(), self.recentFolderOrder_.end()}); }
  } trim{*this};

  const std::string target = standardizedPath(parent + "/" + name);
  if (standardizedPath(fs::path(target).parent_path().string()) != parent) throw CommandFailure("Invalid project folder name.");
  std::error_code ec;
  if (fs::exists(target, ec) && !fs::is_directory(target, ec))
    throw CommandFailure("A file named '" + name + "' already exists in projects home.");
  // An existing folder is accepted as it is; a new one is 0755. Errors are the file system's.
  if (fs::create_directories(target))
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
  rememberFolderBookmark(target);
  return target;
}

std::vector<fs::path> ProjectFolders::listProjectSubfolders(const fs::path& folder, std::ptrdiff_t limit) {
  if (limit < 1) return {};
  struct Item {
    std::string name;
    fs::path path;
    fs::file_time_type date;
  };
  std::vector<Item> items;
  std::error_code ec;
  fs::directory_iterator it(standardizedPath(folder.string()), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    if (std::find(std::begin(kNeverProjects), std::end(kNeverProjects), name) != std::end(kNeverProjects)) continue;
    std::error_code dirError;
    if (!fs::is_directory(it->path(), dirError)) continue;
    std::error_code timeError;
    auto date = fs::last_write_time(it->path(), timeError);
    items.push_back({name, it->path(), timeError ? fs::file_time_type::min() : date});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.date != b.date) return a.date > b.date;
    return naturalLess(a.name, b.name);
  });
  std::vector<fs::path> out;
  for (const auto& item : items) {
    if (static_cast<std::ptrdiff_t>(out.size()) >= limit) break;
    out.emplace_back(standardizedPath(item.path.string()));
  }
  return out;
}

bool naturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view da(a.data() + i, ei - i), db(b.data() + j, ej - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      i = ei;
      j = ej;
      continue;
    }
    const int la = std::tolower(ca), lb = std::tolower(cb);
    if (la != lb) return la < lb;
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal but for case or leading zeros: a fixed order
}

}  // namespace velinto::terminal
