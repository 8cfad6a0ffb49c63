#include "app/agents/harness_security.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "app/agents/agent_errors.hpp"

namespace velinto::agents {
namespace {

std::mutex g_rootsMutex;
std::vector<std::string> g_additionalRoots;

std::string loginName() {
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return "";
}

bool ownedByUserOrRoot(const struct stat& st) {
  return st.st_uid == getuid() || st.st_uid == 0;
}

std::string resolveLinks(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer)) return buffer;
  return path;
}

bool startsWithRoot(const std::string& path, const std::string& root) {
  const std::string prefix = root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::vector<std::string> HarnessSecurityPolicy::trustedExecutableRoots(const std::string& home) {
  return {
      home + "/.local/bin",   home + "/.claude/local",
      home + "/.cursor/bin",  home + "/.grok/bin",
      home + "/.ostrel/ostrel-agent/.ostrel/bin", home + "/.ostrel/bin",
      home + "/.bun/bin",     home + "/.npm-global/bin",
      home + "/.cargo/bin",   "/usr/local/bin",
      "/usr/bin",
  };
}

std::string HarnessSecurityPolicy::verifyTrustedExecutable(const std::string& path,
                                                           const std::string& home) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0) throw HarnessSecurityError::untrustedExecutable(path);
  if (!ownedByUserOrRoot(link)) throw HarnessSecurityError::wrongOwner(path);
  if (!S_ISLNK(link.st_mode) && (link.st_mode & 022) != 0)
    throw HarnessSecurityError::insecurePermissions(path, link.st_mode & 0777);

  const std::string resolved = resolveLinks(path);
  struct stat target {};
  if (stat(resolved.c_str(), &target) != 0) throw HarnessSecurityError::untrustedExecutable(path);
  if (!S_ISREG(target.st_mode)) throw HarnessSecurityError::untrustedExecutable(resolved);
  if (!ownedByUserOrRoot(target)) throw HarnessSecurityError::wrongOwner(resolved);
  if ((target.st_mode & 022) != 0)
    throw HarnessSecurityError::insecurePermissions(resolved, target.st_mode & 0777);
  if (access(resolved.c_str(), X_OK) != 0) throw HarnessSecurityError::untrustedExecutable(resolved);

  std::vector<std::string> roots = trustedExecutableRoots(home);
  for (const char* extra : {"/.local/share", "/.ostrel", "/.nvm", "/.volta", "/.asdf"})
    roots.push_back(home + extra);
  roots.push_back("/usr/local");
  roots.push_back("/usr/bin");
  for (const std::string& extra : additionalTrustedRoots()) roots.push_back(resolveLinks(extra));
  for (const std::string& root : roots)
    if (startsWithRoot(resolved, root)) return resolved;
  throw HarnessSecurityError::untrustedExecutable(resolved);
}

std::map<std::string, std::string> HarnessSecurityPolicy::sanitizedEnvironment(
    const std::string& home) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string login = loginName();
  return {
      {"HOME", home},
      {"USER", login},
      {"LOGNAME", login},
      {"LANG", "en_US.UTF-8"},
      {"TMPDIR", tmp && *tmp ? tmp : "/tmp"},
      {"PATH", home + "/.local/bin:" + home + "/.pi/agent/bin:/usr/local/bin:/usr/bin:/bin"},
  };
}

void HarnessSecurityPolicy::setAdditionalTrustedRoots(std::vector<std::string> roots) {
  std::lock_guard lock(g_rootsMutex);
  g_additionalRoots = std::move(roots);
}

std::vector<std::string> HarnessSecurityPolicy::additionalTrustedRoots() {
  std::lock_guard lock(g_rootsMutex);
  return g_additionalRoots;
}

}  // namespace velinto::agents
