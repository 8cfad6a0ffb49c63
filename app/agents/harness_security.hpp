// Trust checks for the agent executables the app starts, and the clean environment they
// get. An agent binary must sit in a folder only its owner can write, under one of the
// places agent CLIs install to.
//
//   std::string exe = HarnessSecurityPolicy::verifyTrustedExecutable(path, home);  // throws
//   auto env = HarnessSecurityPolicy::sanitizedEnvironment(home);
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velinto::agents {

class HarnessSecurityPolicy {
 public:
  // Folders agent executables are trusted from (the Linux install places of the CLIs).
  static std::vector<std::string> trustedExecutableRoots(const std::string& home);

  // Returns the executable's path with links resolved, or throws HarnessSecurityError
  // (untrustedExecutable, wrongOwner or insecurePermissions). Changes nothing on disk.
  static std::string verifyTrustedExecutable(const std::string& path, const std::string& home);

  // HOME, USER, LOGNAME, LANG, TMPDIR and PATH: the whole environment of a started agent
  // before the launcher adds its own.
  static std::map<std::string, std::string> sanitizedEnvironment(const std::string& home);

  // Extra install prefixes trusted like the built-in ones (a project-local npm prefix of
  // test peers, say). Process-wide; the built-in list always applies.
  static void setAdditionalTrustedRoots(std::vector<std::string> roots);
  static std::vector<std::string> additionalTrustedRoots();
};

}  // namespace velinto::agents
