// The app's client of velinto-rt: every exchange is one short child process that prints
// one JSON object. Typed operations hide it: the harness integrations (list, install,
// uninstall, sync), a harness session's thread, moving a thread's work ledger, undoing a
// lease move, pulling peer mail, and two file-only look-ups (a thread's ledger file and
// whether a harness plug-in is in place).
//
//   for (auto& i : VelintoRuntime::installations()) show(i.displayName(), i.installed);
//   auto [thread, epoch] = VelintoRuntime::thread("codex", session, cwd, std::nullopt);
//
// The process operations block while velinto-rt runs: call them off the GUI thread. They
// keep no state and may run on any thread at once. Arguments go to the program as they
// are, never through a shell.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velinto::control::VelintoRuntime {

// velinto-rt reported a failure, or printed nothing usable. what() is the sentence.
class Failure : public std::runtime_error {
 public:
  Failure(std::string code, const std::string& message) : std::runtime_error(message), code(std::move(code)) {}
  std::string code;  // "missing", "output", "error" or velinto-rt's own code
};

struct Installation {
  std::string harness;
  bool cliFound = false;
  std::optional<std::string> cliVersion;
  bool installed = false;
  bool current = false;
  std::optional<std::string> drift;  // "event: problem"
  bool needsPiKestrum = false;
  std::string displayName() const;
  friend bool operator==(const Installation&, const Installation&) = default;
};

struct LeaseMove {
  std::string threadId;
  std::string slug;
  std::int64_t epoch = 0;
  std::optional<std::string> agentDir;
  friend bool operator==(const LeaseMove&, const LeaseMove&) = default;
};

// velinto-rt on the search path, else the release build of a checkout at
// ~/src/velinto/build/ci/bin/velinto-rt; none when neither is there.
std::optional<std::filesystem::path> executable();

// Runs velinto-rt and returns its JSON object (exit status 0 or 1 accepted). Throws
// Failure, or the command runner's own errors unchanged (start, time-out, status, cap).
boost::json::object call(const std::vector<std::string>& arguments, const std::optional<std::string>& agentDir,
                         double timeoutSeconds);

std::vector<Installation> installations();
void setInstalled(bool installed, const std::string& harness);
void syncInstallations();  // never throws; failures are logged
void pullPeerMail(const std::string& session, const std::optional<std::string>& agentDir);  // never throws
std::pair<std::string, std::int64_t> thread(const std::string& harness, const std::string& session,
                                            const std::string& cwd, const std::optional<std::string>& agentDir);
void importWork(const std::string& threadId, const std::filesystem::path& sourceFile,
                const std::optional<std::string>& agentDir);
std::vector<boost::json::object> exportWork(const std::string& threadId, const std::optional<std::string>& agentDir);
void undo(const LeaseMove& move);

// The work ledger of the thread a session key belongs to (the key itself when the session
// registry maps it to no thread), when its file exists.
std::optional<std::pair<std::string, std::filesystem::path>> ledger(const std::string& key,
                                                                    const std::optional<std::string>& agentDir);
// The runtime's name of a harness kind ("antigravity" is "agy").
std::string harness(const std::string& kind);
// Whether the runtime's plug-in is in place for a harness kind: its install marker, and
// for Cursor and Antigravity also the plug-in's own executable copy of velinto-rt.
bool pluginInstalled(const std::string& kind, const std::filesystem::path& homeRoot);

}  // namespace velinto::control::VelintoRuntime
