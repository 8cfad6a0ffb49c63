#include "session_folders.hpp"

#include "app/command/search_paths.hpp"
#include "app/settings/text.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <pwd.h>
#include <set>
#include <unistd.h>

namespace velinto::terminal {
namespace fs = std::filesystem;
using settings::trimmed;

namespace {

constexpr std::string_view kContainerMarker = "/Library/Containers/";

// "~name/rest" through the user database; "~" and "~/" never reach here.
std::string expandUserTilde(const std::string& path) {
  if (!path.starts_with("~")) return path;
  const auto slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const passwd* pw = user.empty() ? ::getpwuid(::getuid()) : ::getpwnam(user.c_str());
  if (!pw || !pw->pw_dir) return path;
  return std::string(pw->pw_dir) + (slash == std::string::npos ? "" : path.substr(slash));
}

// "~/rest" against the user's real home, other tildes through the user database.
std::string expandAgainstUserHome(const std::string& path) {
  if (path == "~") return SessionFolderInfo::userHomePath();
  if (path.starts_with("~/")) return SessionFolderInfo::userHomePath() + path.substr(1);
  return expandUserTilde(path);
}

std::string shortUserName() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

std::string standardizedPath(const std::string& path) {
  if (path.empty()) return {};
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::current_path(ec) / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string resolvedPath(const std::string& path) {
  const std::string p = standardizedPath(path);
  if (p.empty()) return p;
  std::error_code ec;
  auto resolved = fs::weakly_canonical(p, ec);
  return ec ? p : standardizedPath(resolved.string());
}

std::optional<std::string> normalizeProjectsHome(const std::optional<std::string>& configured) {
  if (!configured) return std::nullopt;
  const std::string text = trimmed(*configured);
  if (text.empty()) return std::nullopt;
  std::string p = standardizedPath(expandAgainstUserHome(text));
  if (p.empty()) return std::nullopt;
  return p;
}

const std::string& SessionFolderInfo::userHomePath() {
  static const std::string home = [] {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      std::string dir = trimmed(pw->pw_dir);
      if (!dir.empty()) return terminal::standardizedPath(dir);
    }
    if (const char* env = std::getenv("HOME"); env && *env) {
      std::string dir = env;
      if (auto at = dir.find(kContainerMarker); at != std::string::npos && at > 0) return terminal::standardizedPath(dir.substr(0, at));
      if (dir.find(kContainerMarker) == std::string::npos) return terminal::standardizedPath(dir);
    }
    if (auto name = shortUserName(); !name.empty()) return "/Users/" + name;
    return terminal::standardizedPath(command::userHomePath());
  }();
  return home;
}

SessionFolderInfo::SessionFolderInfo(const std::optional<std::string>& cwd, const std::optional<std::string>& projectsHomePath) {
  const std::string text = cwd ? trimmed(*cwd) : std::string();
  if (text.empty()) {
    isContainerOrMissing = isUnchosenDefault = true;
    folderName = "No folder";
    return;
  }
  if (text == "~") {
    standardizedPath = userHomePath();
    isHome = isUnchosenDefault = true;
    folderName = "Home";
    displayPath = "~";
    return;
  }
  const std::string p = terminal::standardizedPath(expandAgainstUserHome(text));
  standardizedPath = p;
  if (p.find(kContainerMarker) != std::string::npos) {
    isContainerOrMissing = isUnchosenDefault = true;
    folderName = "No folder";
    return;
  }
  const char* envHome = std::getenv("HOME");
  const std::string user = shortUserName();
  if (p == userHomePath() || (envHome && *envHome && p == terminal::standardizedPath(envHome)) ||
      (!user.empty() && p == "/Users/" + user)) {
    isHome = isUnchosenDefault = true;
    folderName = "Home";
    displayPath = "~";
    return;
  }
  if (auto home = normalizeProjectsHome(projectsHomePath))
    isProjectsHomeRoot = p == *home || resolvedPath(p) == resolvedPath(*home);
  isUnchosenDefault = isProjectsHomeRoot;
  folderName = fs::path(p).filename().string();
  if (folderName.empty()) folderName = p;
  displayPath = abbreviatedPath(p);
}

std::string SessionFolderInfo::abbreviatedPath(const std::string& path) {
  const std::string p = terminal::standardizedPath(path);
  if (p.empty()) return {};
  const std::string& home = userHomePath();
  if (p == home) return "~";
  if (home.empty() || home == "/") return p;
  if (p.starts_with(home + "/")) return "~" + p.substr(home.size());
  return p;
}

std::optional<fs::path> SessionFolderInfo::validDirectoryURL() const {
  if (!isDirectory(standardizedPath)) return std::nullopt;
  return fs::path(standardizedPath);
}

std::vector<fs::path> SessionFolderInfo::mergedQuickFolders(const std::vector<fs::path>& recent,
                                                           const std::vector<fs::path>& homeProjects,
                                                           const std::optional<std::string>& projectsHomePath,
                                                           const std::optional<std::string>& excludingPath,
                                                           std::ptrdiff_t limit) {
  std::vector<fs::path> out;
  if (limit < 1) return out;
  std::optional<std::string> excluded;
  if (excludingPath) {
    if (auto text = trimmed(*excludingPath); !text.empty()) excluded = resolvedPath(text);
  }
  std::optional<std::string> prefix;
  if (auto home = normalizeProjectsHome(projectsHomePath)) prefix = resolvedPath(*home) + "/";

  std::vector<fs::path> candidates;
  std::vector<fs::path> rest;
  for (const auto& r : recent) {
    if (prefix && resolvedPath(r.string()).starts_with(*prefix)) candidates.push_back(r);
    else rest.push_back(r);
  }
  candidates.insert(candidates.end(), homeProjects.begin(), homeProjects.end());
  candidates.insert(candidates.end(), rest.begin(), rest.end());

  std::set<std::string> taken;
  for (const auto& candidate : candidates) {
    if (static_cast<std::ptrdiff_t>(out.size()) >= limit) break;
    SessionFolderInfo info(candidate.string(), projectsHomePath);
    if (info.isUnchosenDefault) continue;
    auto url = info.validDirectoryURL();
    if (!url) continue;
    const std::string resolved = resolvedPath(url->string());
    if ((excluded && resolved == *excluded) || !taken.insert(resolved).second) continue;
    out.push_back(*url);
  }
  return out;
}

std::optional<std::string> sessionHeaderCwd(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty()) return std::nullopt;
  if (auto newline = bytes.find('\n'); newline != std::string::npos) bytes.resize(newline);
  boost::system::error_code ec;
  auto header = boost::json::parse(bytes, ec);
  if (ec || !header.is_object()) return std::nullopt;
  auto* cwd = header.as_object().if_contains("cwd");
  if (!cwd || !cwd->is_string()) return std::nullopt;
  std::string text = trimmed(std::string(cwd->as_string()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace velinto::terminal
