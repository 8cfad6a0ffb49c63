// TerminalHost: the app's one host of the tabs it owns (pseudo-terminal tabs: the Pi
// agent, a login shell or a command; native conversation tabs persisted by their
// journal). It starts their children through spawnPty, keeps their rings and the status
// the agents report, follows their exits, and takes input, resizes and terminations from
// views and the control endpoint. Main thread only: exits and status reports arrive on
// the children's threads and are moved to the main executor before they touch the host.
//
//   TerminalHost host(mainExecutor, services);
//   auto id = host.launchTerminal(workspace, cwd, {}, {}, {}, std::nullopt);
//   host.send("ls\r", id);
//   auto sub = host.onChanged([&] { tabs.refresh(); });
#pragma once

#include "base/executor.hpp"
#include "base/observer.hpp"
#include "osc_scanner.hpp"
#include "pty_spawn.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velinto::terminal {

struct OwnedSurface {
  std::string id;           // upper-case UUID text
  std::string workspaceId;  // upper-case UUID text
  std::string title;
  double startedAt = 0;  // seconds since 2001-01-01T00:00:00Z
  std::optional<std::string> agentDir;
  std::optional<std::string> cwd;
  std::optional<std::string> briselBind;
  std::optional<std::string> quenchetDir;
  std::optional<std::string> nativeSessionId;
  std::optional<std::string> nativeSessionFile;  // absolute path
  std::optional<std::string> originalWorkspaceId;
  std::optional<PtyProgramResume> resumeCommand;
  friend bool operator==(const OwnedSurface&, const OwnedSurface&) = default;

  bool isNative() const { return nativeSessionId.has_value(); }

  static constexpr const char* kNativeWorkspaceUUID = "00000000-0000-4000-8000-00000000FA72";
  static constexpr const char* kLegacyNativeWorkspaceUUID = "00000000-0000-0000-0000-00000000FA72";
};

// The persisted list: a JSON array of surface objects ("velinto.nativeSurfaces.v1").
std::string encodeSurfaces(const std::vector<OwnedSurface>& surfaces);
// Throws std::runtime_error with a description when the text is not such an array.
std::vector<OwnedSurface> decodeSurfaces(const std::string& json);

// The last `lines` visible lines of terminal output: escapes removed, lines overwritten
// by carriage returns reduced to what a terminal would show, control characters and
// blank lines dropped. None when nothing visible remains.
std::optional<std::string> outputTail(const std::string& bytes, size_t lines);

// What the host needs from the rest of the app.
struct TerminalHostServices {
  PtySpawnContext spawn{};  // environment pieces for every child
  // The stored native surfaces (JSON text) and where to store them; none: not persisted.
  std::function<std::optional<std::string>()> loadSurfaces{};
  std::function<void(const std::string&)> saveSurfaces{};
  // The login shell; default: SHELL, the user database's shell, /bin/bash, /bin/sh.
  std::function<std::optional<std::string>()> loginShell{};
  // The Pi agent's executable; default: "pi" on the children's PATH. Throws CommandFailure.
  std::function<std::filesystem::path()> locatePi{};
  std::function<void()> beep{};
  bool sandboxed = false;
};

class TerminalHost {
 public:
  TerminalHost(base::Executor& main, TerminalHostServices services);
  ~TerminalHost();

  // Observable state; onChanged fires after any of it changed.
  const std::vector<OwnedSurface>& surfaces() const { return surfaces_; }
  const std::map<std::string, PtyProgramStatus>& programStatuses() const { return programStatuses_; }
  const std::map<std::string, std::string>& restoreErrors() const { return restoreErrors_; }
  const std::optional<std::string>& surfaceRestoreError() const { return surfaceRestoreError_; }
  [[nodiscard]] base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }
  // Fires (on the main thread, at most once per burst) when a surface's child wrote output.
  [[nodiscard]] base::Subscription onOutput(std::function<void(const std::string& surfaceId)> f) {
    return output_.subscribe(std::move(f));
  }

  const OwnedSurface* surface(const std::optional<std::string>& id) const;
  std::optional<std::string> nativeSessionId(const std::optional<std::string>& id) const;
  std::optional<std::string> nativeSessionFile(const std::optional<std::string>& id) const;
  std::optional<std::string> runtimeWorkspace(const std::optional<std::string>& id) const;
  std::shared_ptr<PtyRing> ring(const std::string& id) const;
  bool hasChild(const std::string& id) const { return children_.contains(id); }
  // What runs in the tab: "pi", "terminal", "velinto" (native) or "unknown".
  std::string surfaceKind(const std::string& id) const;
  // Surface id → (workspace id, pid) for every surface with a running child, in tab order.
  std::vector<std::tuple<std::string, std::string, pid_t>> ptyRootPids() const;

  // Launches; each returns the new surface id or throws CommandFailure with a sentence.
  std::string launchPi(const std::string& workspaceId, const std::optional<std::filesystem::path>& cwd,
                       const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                       const std::optional<std::string>& quenchetDir);
  struct Command {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
  };
  std::string launchTerminal(const std::string& workspaceId, const std::optional<std::filesystem::path>& cwd,
                             const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                             const std::optional<std::string>& quenchetDir, const std::optional<Command>& command);

  // A session journal as the session index read it (file, session id, header folder).
  struct SessionJournal {
    std::filesystem::path file;
    std::string sessionId;
    std::string cwd;  // empty: the home folder
  };
  // Resumes a Pi session in a new tab ("--session" with the journal); the tab is persisted.
  std::string launchPiSession(const SessionJournal& journal, const std::string& title, const std::string& workspaceId,
                              const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                              const std::optional<std::string>& quenchetDir);
  // Adds a persisted tab for an imported session without starting anything. Never throws.
  std::string registerImportedNativeSession(const SessionJournal& journal, const std::string& title,
                                            const std::string& workspaceId, const std::optional<std::string>& agentDir,
                                            const std::optional<std::string>& briselBind,
                                            const std::optional<std::string>& quenchetDir);

  bool moveSurface(const std::string& id, const std::string& from, const std::string& to);
  void reopen(const OwnedSurface& surface);
  void terminate(const std::string& id);
  void clearProgramStatus(const std::string& id);
  void resize(const std::string& id, uint16_t rows, uint16_t cols);
  // Empty input: true. No child: false. Refused by backpressure: beep and false.
  bool send(const std::string& bytes, const std::string& id);

  static constexpr const char* kTabInstruction =
      "You run inside a Velinto tab. `velinto help` lists commands to see, read, message, open, close and move the "
      "window's other tabs.";

 private:
  struct Alive;  // shared with the children's callbacks; reset when the host goes away

  std::string launchChild(const std::string& workspaceId, const std::optional<std::filesystem::path>& cwd,
                          const std::optional<std::string>& agentDir, const std::optional<std::string>& briselBind,
                          const std::optional<std::string>& quenchetDir, const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments, const Environment& extraEnv, OwnedSurface record,
                          const std::string& kind);
  void attach(std::shared_ptr<ChildPty> child, const std::string& id);
  void childExited(const std::string& id, const ChildPty* owner, std::optional<int> status);
  void setSurfaces(std::vector<OwnedSurface> surfaces);
  void persistNativeSurfaces();
  // The Pi agent's executable: services' locatePi, else "pi" on the children's PATH.
  std::filesystem::path locatePi(const std::string& workspaceId) const;
  void restore();
  void recordRestoreError(const std::string& message, const std::string& id);

  base::Executor& main_;
  TerminalHostServices services_;
  std::shared_ptr<Alive> alive_;
  std::vector<OwnedSurface> surfaces_;
  std::map<std::string, size_t> surfaceIndex_;
  std::map<std::string, PtyProgramStatus> programStatuses_;
  std::map<std::string, std::shared_ptr<ChildPty>> children_;
  std::map<std::string, std::shared_ptr<PtyRing>> rings_;
  std::map<std::string, std::string> restoreErrors_;
  std::map<std::string, std::string> kinds_;
  std::optional<std::string> surfaceRestoreError_;
  base::Signal<> changed_;
  base::Signal<std::string> output_;
};

}  // namespace velinto::terminal
