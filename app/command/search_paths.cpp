#include "app/command/search_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

#include "app/command/command_failure.hpp"
#include "app/command/command_runner.hpp"

extern char** environ;

namespace velinto::command {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> splitPath(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string appHome() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : userHomePath();
}

std::string runningExecutableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

// The folders that ship with the app and its local runtimes.
std::vector<std::string> bundledSearchPaths() {
  std::vector<std::string> out;
  if (auto folder = runningExecutableFolder(); !folder.empty()) out.push_back(folder);
  if (auto root = ecosystemRoot()) out.push_back((*root / "bin").string());
  out.push_back(appHome() + "/.local/share/pi-node/current/bin");
  out.push_back(appHome() + "/.pi/agent/bin");
  return out;
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace

namespace paths {

std::vector<std::string> uniquePaths(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    if (item.empty() || !seen.insert(item).second) continue;
    out.push_back(item);
  }
  return out;
}

// The well-known tool folders, in the order a Mac user's would be searched, with the
// Mac-only ones replaced by their Linux counterparts (Linuxbrew for Homebrew, snap for
// MacPorts).
std::vector<std::string> fixedFolders(const std::string& home) {
  return {"/home/linuxbrew/.linuxbrew/bin",
          "/usr/local/bin",
          home + "/.local/bin",
          home + "/.cargo/bin",
          home + "/.nvm/current/bin",
          home + "/.local/share/mise/shims",
          home + "/.asdf/shims",
          home + "/.volta/bin",
          "/nix/var/nix/profiles/default/bin",
          "/snap/bin",
          "/usr/bin",
          "/bin",
          "/usr/sbin",
          "/sbin"};
}

std::string composeUserPATH(const std::optional<std::string>& appPATH, const std::optional<std::string>& shellPATH,
                            const std::string& home) {
  std::vector<std::string> list;
  if (appPATH) list = splitPath(*appPATH);
  if (shellPATH)
    for (auto& entry : splitPath(*shellPATH)) list.push_back(std::move(entry));
  for (auto& folder : fixedFolders(home)) list.push_back(std::move(folder));
  return join(uniquePaths(list), ":");
}

std::optional<std::string> shellPathFromProbe(const std::string& output) {
  static constexpr std::string_view kMarker = "__VELINTO_PATH__=";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->rfind(kMarker, 0) == 0) return it->substr(kMarker.size());
  return std::nullopt;
}

std::optional<std::string> probeLoginShellPATH(const std::string& shell) {
  auto output = shortCommandOutput(shell, {"-l", "-c", "printf '\\n__VELINTO_PATH__=%s\\n' \"$PATH\""});
  if (!output) return std::nullopt;
  return shellPathFromProbe(*output);
}

std::optional<fs::path> findIn(const std::string& name, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / name;
    if (isExecutableFile(candidate.string())) return candidate;
  }
  return std::nullopt;
}

// A real Git: symbolic links resolved, no "shims" component, an executable regular file
// that starts with the ELF magic (so wrapper scripts and shims are refused).
std::optional<fs::path> realGit(const std::string& candidate) {
  std::error_code ec;
  fs::path resolved = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  for (const auto& part : resolved)
    if (part == "shims") return std::nullopt;
  if (!isExecutableFile(resolved.string())) return std::nullopt;
  std::ifstream file(resolved, std::ios::binary);
  char magic[4] = {};
  if (!file.read(magic, 4) || file.gcount() != 4) return std::nullopt;
  if (std::string_view(magic, 4) != std::string_view("\x7f" "ELF", 4)) return std::nullopt;
  return resolved;
}

std::optional<fs::path> gitIn(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (folder.empty() || folder[0] != '/') continue;
    if (auto git = realGit(folder + "/git")) return git;
  }
  return std::nullopt;
}

}  // namespace paths

const std::string& userHomePath() {
  static const std::string home = [] {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
      std::string dir = found->pw_dir;
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return dir;
    }
    const char* env = std::getenv("HOME");
    return std::string(env ? env : "");
  }();
  return home;
}

std::optional<std::string> loginShell(const std::map<std::string, std::string>& environment) {
  auto qualifies = [](const std::string& path) { return !path.empty() && path[0] == '/' && isExecutableFile(path); };
  if (auto it = environment.find("SHELL"); it != environment.end() && qualifies(it->second)) return it->second;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
      qualifies(found->pw_shell))
    return std::string(found->pw_shell);
  for (const char* fallback : {"/bin/zsh", "/bin/sh"})
    if (qualifies(fallback)) return std::string(fallback);
  return std::nullopt;
}

const std::string& userPATH() {
  static const std::string value = [] {
    auto env = processEnvironment();
    std::optional<std::string> appPATH;
    if (auto it = env.find("PATH"); it != env.end()) appPATH = it->second;
    std::optional<std::string> shellPATH;
    if (auto shell = loginShell(env)) shellPATH = paths::probeLoginShellPATH(*shell);
    return paths::composeUserPATH(appPATH, shellPATH, userHomePath());
  }();
  return value;
}

const std::vector<std::string>& searchPaths() {
  static const std::vector<std::string> value = [] {
    std::vector<std::string> list = bundledSearchPaths();
    for (auto& entry : splitPath(userPATH())) list.push_back(std::move(entry));
    return paths::uniquePaths(list);
  }();
  return value;
}

std::string joinedSearchPath() { return join(searchPaths(), ":"); }

std::optional<fs::path> ecosystemRoot() { return std::nullopt; }

std::optional<fs::path> gitExecutable() { return paths::gitIn(searchPaths()); }

bool isGitAvailable() { return gitExecutable().has_value(); }

fs::path locate(const std::string& name) {
  if (name == "git") {
    if (auto git = gitExecutable()) return *git;
    throw CommandFailure("Git not installed.");
  }
  if (auto hit = paths::findIn(name, searchPaths())) return *hit;
  throw CommandFailure("Could not find " + name + " in " + join(searchPaths(), ", ") + ".");
}

}  // namespace velinto::command
