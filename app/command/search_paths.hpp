// Where helper programs are found: the folder of the running executable (where the
// tree's other programs land) and the app's local runtimes, then the app's PATH, the
// PATH the user's login shell reports, then well-known tool folders. Computed once per
// process on first use; a change of the shell profile takes effect at the next start.
//
//   std::filesystem::path brisel = command::locate("brisel");  // throws CommandFailure
//   env["PATH"] = command::joinedSearchPath();
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velinto::command {

// Finds an executable by name on searchPaths(); "git" only through gitExecutable().
// Throws CommandFailure "Git not installed." or "Could not find NAME in A, B.".
std::filesystem::path locate(const std::string& name);

const std::vector<std::string>& searchPaths();
std::string joinedSearchPath();  // searchPaths() joined with ":"
const std::string& userPATH();

// The Ecosystem folder of the app's resources; the app ships no resource bundle here.
std::optional<std::filesystem::path> ecosystemRoot();

// The user's login shell: SHELL, else the user database's shell, else /bin/zsh, else
// /bin/sh; each only when absolute and executable.
std::optional<std::string> loginShell(const std::map<std::string, std::string>& environment);

// A real Git binary on the search path (symbolic links resolved), refusing scripts and
// version-manager shims; none when there is none. isGitAvailable() searches each time.
std::optional<std::filesystem::path> gitExecutable();
bool isGitAvailable();

// The user's real home folder from the user database (else HOME).
const std::string& userHomePath();

// The pieces, exposed so they can be checked without the process-wide values.
namespace paths {
std::vector<std::string> uniquePaths(const std::vector<std::string>& paths);
std::vector<std::string> fixedFolders(const std::string& home);
std::string composeUserPATH(const std::optional<std::string>& appPATH, const std::optional<std::string>& shellPATH,
                            const std::string& home);
// The PATH of the last "__VELINTO_PATH__=" line of a login-shell probe's output.
std::optional<std::string> shellPathFromProbe(const std::string& output);
std::optional<std::string> probeLoginShellPATH(const std::string& shell);
std::optional<std::filesystem::path> findIn(const std::string& name, const std::vector<std::string>& folders);
std::optional<std::filesystem::path> gitIn(const std::vector<std::string>& folders);
}  // namespace paths

}  // namespace velinto::command
