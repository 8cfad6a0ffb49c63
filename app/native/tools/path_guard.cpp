#include "path_guard.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/command/command_failure.hpp"
#include "base/xdg.hpp"
#include "file_access.hpp"
#include "session_paths.hpp"

namespace velinto::native {
namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

bool existsFollowing(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Links resolved as far as the path exists, the rest appended.
fs::path resolvedLinks(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

}  // namespace

fs::path NSR::standardized(const fs::path& path) {
  fs::path p = path.is_absolute() ? path : fs::current_path() / path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path("/") : fs::path(s);
}

std::string NSR::expandTildePath(const std::string& raw) {
  if (raw.empty() || raw[0] != '~') return raw;
  const auto slash = raw.find('/');
  const std::string user = raw.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : raw.substr(slash);
  if (user.empty()) {
    auto home = base::xdg::home_dir();
    return home ? home->string() + rest : raw;
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return raw;
  return std::string(found->pw_dir) + rest;
}

fs::path NSR::homeDirectory() {
  auto home = base::xdg::home_dir();
  return standardized(resolvedLinks(home ? *home : fs::path("/")));
}

fs::path NSR::resolvePath(const std::string& raw, const fs::path& base) {
  const std::string expanded = expandTildePath(raw);
  const fs::path candidate = !expanded.empty() && expanded[0] == '/' ? fs::path(expanded) : base / expanded;
  return standardized(resolvedLinks(standardized(candidate)));
}

std::vector<fs::path> NSR::protectedPaths(const std::optional<std::string>& agentDir) {
  const fs::path home = homeDirectory();
  std::vector<fs::path> out;
  for (const char* below : {".ssh", ".aws", ".gnupg", ".agent_credentials", "Library/Keychains", ".config/gcloud", ".kube",
                            ".local/share/keyrings", ".password-store", ".netrc", ".git-credentials",
                            ".docker/config.json", ".config/gh"}) {
    out.push_back(standardized(resolvedLinks(home / below)));
  }
  // Files of the agent folder that hold secrets, or commands and servers that the app
  // runs later: a model that writes them gets its command run.
  const fs::path defaultAgent = standardized(resolvedLinks(home / ".pi/agent"));
  const fs::path agentRoot = standardized(resolvedLinks(standardized(NativeSessionStore::agentRootURL(agentDir))));
  for (const fs::path& root : {defaultAgent, agentRoot}) {
    for (const char* file : {"auth.json", "models.json", "settings.json", "mcp.json", "models-store.json",
                             "velinto-settings.json"}) {
      out.push_back(root / file);
    }
  }
  return out;
}

GuardedTarget NSR::resolveCanonicalParentAndTarget(const std::string& rawPath, const fs::path& baseResolved,
                                                   const std::optional<std::string>& agentDir) {
  const std::string expanded = expandTildePath(rawPath);
  const fs::path lexical =
      standardized(!expanded.empty() && expanded[0] == '/' ? fs::path(expanded) : baseResolved / expanded);

  // The deepest folder that exists, and the names below it that do not yet.
  fs::path ancestor = lexical.parent_path();
  std::vector<fs::path> missing;
  while (!existsFollowing(ancestor)) {
    const fs::path up = ancestor.parent_path();
    if (up == ancestor) break;
    missing.push_back(ancestor.filename());
    ancestor = up;
  }
  fs::path parent = standardized(resolvedLinks(ancestor));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) parent = standardized(parent / *it);

  fs::path target = standardized(parent / lexical.filename());
  if (existsFollowing(target)) target = standardized(resolvedLinks(target));

  const std::string t = target.string(), p = parent.string();
  for (const fs::path& guarded : protectedPaths(agentDir)) {
    if (isInsideRoot(p, guarded.string()) || isInsideRoot(t, guarded.string())) {
      throw CommandFailure("Access to protected credential path " + rawPath + " is blocked.");
    }
  }
  const fs::path home = homeDirectory();
  const std::string roots[] = {baseResolved.string(), standardized(resolvedLinks(home / "works/scratch")).string(),
                               standardized(resolvedLinks(home / "works/artifacts")).string()};
  auto allowed = [&](const std::string& path) {
    for (const auto& root : roots) {
      if (isInsideRoot(path, root)) return true;
    }
    return false;
  };
  if (!allowed(t) || !allowed(p)) {
    throw CommandFailure("Path " + rawPath + " is outside workspace " + baseResolved.string() +
                         " (and ~/works/scratch, ~/works/artifacts).");
  }
  return {target, standardized(target.parent_path())};
}

int NSR::openGuardedParent(const fs::path& parent, bool create) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw CommandFailure("Could not open /: " + std::string(std::strerror(errno)) + ".");
  fs::path reached = "/";
  for (const fs::path& part : parent.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    reached /= part;
    int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int e = errno;
        ::close(dir);
        throw CommandFailure("Could not create " + reached.string() + ": " + std::strerror(e) + ".");
      }
      next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      ::close(dir);
      throw CommandFailure("Could not open " + reached.string() + ": " +
                           (e == ELOOP || e == ENOTDIR ? std::string("it is a symbolic link or not a folder")
                                                       : std::string(std::strerror(e))) +
                           ".");
    }
    ::close(dir);
    dir = next;
  }
  return dir;
}

}  // namespace velinto::native
