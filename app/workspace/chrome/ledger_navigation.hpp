// From the activity ledger to what it names: the work ledger file an external agent's
// thread keeps ("state/work/<thread>.jsonl" below the agent folder; a thread id that could
// leave that folder is refused), a follower that watches it once a second off the GUI
// thread, and opening a project file a ledger row names in the editor or the diff pane,
// with the window's navigation generation so a newer navigation retires an older one.
//
//   LedgerNavigationGeneration generation;
//   LedgerFileOpener opener(main, generation, codebase, setNotice, setPane);
//   opener.open("src/main.cpp", context);
#pragma once

#include "app/settings/account_host.hpp"
#include "app/workspace/chrome/project_files.hpp"
#include "base/executor.hpp"
#include "base/uuid.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velinto::workspace::chrome {

// A thread id that names one file in one folder: not empty, no "/", no NUL, not "." or "..".
bool isSafeThreadId(std::string_view id);

struct WorkLedger {
  std::string threadId;
  std::filesystem::path file;
};
// The work ledger of the thread `key` names under the canonical agent folder, when that
// file exists and is a regular file; none for an unsafe key.
std::optional<WorkLedger> workLedgerForKey(const std::string& key, const std::optional<std::string>& agentDir);

// Watches a work ledger: every `period` it looks the file up and reads its modification
// time on a thread of its own, and when that changed (appearing and vanishing count) runs
// `reload` on the main executor. The first look counts as a change when the file exists.
class ExternalBoardFollower {
 public:
  ExternalBoardFollower(base::Executor& main, std::function<std::optional<std::filesystem::path>()> lookup,
                        std::function<void()> reload, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~ExternalBoardFollower();  // stops the watch; no reload runs after it returns
  ExternalBoardFollower(const ExternalBoardFollower&) = delete;
  ExternalBoardFollower& operator=(const ExternalBoardFollower&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The window's navigation generation, shared by ledger target and file navigation: each
// accepted navigation raises it, and an earlier one that finds it raised stops.
class LedgerNavigationGeneration {
 public:
  int raise() { return ++value_; }
  bool current(int generation) const { return generation == value_; }
  int value() const { return value_; }

 private:
  int value_ = 0;
};

// The verified project of the selected tab (or of the open saved session).
struct ProjectKey {
  std::string profileRoot;  // canonical agent folder of the profile
  std::string cwd;          // canonical project folder
};

// What file opening needs of the codebase browser.
class LedgerCodebase {
 public:
  virtual ~LedgerCodebase() = default;
  virtual std::optional<std::filesystem::path> root() const = 0;  // the folder it shows now
  // Shows `cwd` for `workspace`; `done` runs on the main executor.
  virtual void load(const base::Uuid& workspace, const std::string& cwd, std::function<void()> done) = 0;
  virtual bool hasPendingChange(const std::string& path) const = 0;  // by path or original path
  // Loads the file's diff; `done(loaded)` runs on the main executor.
  virtual void loadDiff(const std::string& path, std::function<void(bool loaded)> done) = 0;
  // Shows the already opened file in the editor; false (with `editorError`) when it cannot.
  virtual bool openFile(const std::string& path, OpenedProjectFile file) = 0;
  virtual std::optional<std::string> editorError() const = 0;
};

struct LedgerFileContext {
  std::optional<ProjectKey> projectKey;
  std::optional<std::string> activeAgentDir;  // the active profile's, canonicalised here
  base::Uuid workspace;                        // the selected one, else the host's own
  std::function<int()> profileEpoch{};
  std::function<settings::OrganizationProfile()> activeProfile{};
};

enum class LedgerPane { editor, diff };

class LedgerFileOpener {
 public:
  LedgerFileOpener(base::Executor& main, LedgerNavigationGeneration& generation, LedgerCodebase& codebase,
                   std::function<void(const std::optional<std::string>&)> setNotice,
                   std::function<void(LedgerPane)> setPane);
  ~LedgerFileOpener();

  // Checks at once (refusals set the notice and leave the generation alone), then loads the
  // folder if needed, inspects and opens the file off the GUI thread, and shows it.
  void open(const std::string& relativePath, const LedgerFileContext& context);

 private:
  struct Run;
  void afterLoad(std::shared_ptr<Run> run);
  void afterInspection(std::shared_ptr<Run> run, ProjectFileCheck check, std::shared_ptr<OpenedProjectFile> file);
  bool rootMatches(const ProjectKey& key) const;
  bool stillCurrent(const Run& run) const;

  base::Executor& main_;
  LedgerNavigationGeneration& generation_;
  LedgerCodebase& codebase_;
  std::function<void(const std::optional<std::string>&)> setNotice_;
  std::function<void(LedgerPane)> setPane_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  struct Inflight {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
  };
  std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
};

}  // namespace velinto::workspace::chrome
