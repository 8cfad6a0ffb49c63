#include "app/workspace/chrome/ledger_navigation.hpp"

#include "app/settings/keychain.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

namespace velinto::workspace::chrome {

namespace fs = std::filesystem;

bool isSafeThreadId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::optional<WorkLedger> workLedgerForKey(const std::string& key, const std::optional<std::string>& agentDir) {
  // The thread id is the key itself: the session identity registry that could map it is
  // not part of this build.
  if (!isSafeThreadId(key)) return std::nullopt;
  const fs::path file = settings::VelintoKeychain::canonicalAgentDir(agentDir) / "state" / "work" / (key + ".jsonl");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return WorkLedger{key, file};
}

// ---- following a work ledger ----

struct ExternalBoardFollower::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<bool> alive{true};
};

namespace {
std::optional<std::int64_t> modifiedNanos(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

ExternalBoardFollower::ExternalBoardFollower(base::Executor& main, std::function<std::optional<fs::path>()> lookup,
                                             std::function<void()> reload, std::chrono::milliseconds period)
    : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, &main, lookup = std::move(lookup), reload = std::move(reload), period] {
    std::optional<std::int64_t> last;
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        if (state->wake.wait_for(lock, period, [&] { return state->stopping; })) return;
      }
      auto now = modifiedNanos(lookup ? lookup() : std::nullopt);
      if (now == last) continue;
      last = now;
      main.post([state, reload] {
        if (state->alive && reload) reload();
      });
    }
  });
}

ExternalBoardFollower::~ExternalBoardFollower() {
  state_->alive = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  thread_.join();
}

// ---- opening a project file ----

struct LedgerFileOpener::Run {
  std::string path;
  ProjectKey key;
  base::Uuid workspace;
  int generation = 0;
  int epoch = 0;
  std::function<int()> profileEpoch;
  std::function<settings::OrganizationProfile()> activeProfile;
  std::optional<settings::OrganizationProfile> profile;
};

LedgerFileOpener::LedgerFileOpener(base::Executor& main, LedgerNavigationGeneration& generation,
                                   LedgerCodebase& codebase,
                                   std::function<void(const std::optional<std::string>&)> setNotice,
                                   std::function<void(LedgerPane)> setPane)
    : main_(main),
      generation_(generation),
      codebase_(codebase),
      setNotice_(std::move(setNotice)),
      setPane_(std::move(setPane)) {}

LedgerFileOpener::~LedgerFileOpener() {
  *alive_ = false;
  // An inspection still running posts to the main executor: wait for it, so none outlives us.
  std::unique_lock lock(inflight_->mutex);
  inflight_->idle.wait(lock, [&] { return inflight_->count == 0; });
}

bool LedgerFileOpener::rootMatches(const ProjectKey& key) const {
  auto root = codebase_.root();
  if (!root) return false;
  std::error_code ec;
  auto canonical = fs::canonical(*root, ec);
  return !ec && canonical.string() == key.cwd;
}

bool LedgerFileOpener::stillCurrent(const Run& run) const {
  return generation_.current(run.generation) && (!run.profileEpoch || run.profileEpoch() == run.epoch);
}

void LedgerFileOpener::open(const std::string& relativePath, const LedgerFileContext& context) {
  auto path = validLedgerRelativePath(relativePath);
  if (!path) {
    setNotice_(std::string("File unavailable: invalid relative path."));
    return;
  }
  const std::string activeRoot = settings::VelintoKeychain::canonicalAgentDir(context.activeAgentDir).string();
  if (!context.projectKey || context.projectKey->profileRoot != activeRoot) {
    setNotice_(std::string("File unavailable: no verified project directory for this session."));
    return;
  }
  auto run = std::make_shared<Run>();
  run->path = *path;
  run->key = *context.projectKey;
  run->workspace = context.workspace;
  run->profileEpoch = context.profileEpoch;
  run->epoch = context.profileEpoch ? context.profileEpoch() : 0;
  run->activeProfile = context.activeProfile;
  if (context.activeProfile) run->profile = context.activeProfile();
  run->generation = generation_.raise();
  if (rootMatches(run->key)) {
    afterLoad(run);
    return;
  }
  auto alive = alive_;
  codebase_.load(run->workspace, run->key.cwd, [this, alive, run] {
    if (*alive) afterLoad(run);
  });
}

void LedgerFileOpener::afterLoad(std::shared_ptr<Run> run) {
  const bool sameProfile = !run->activeProfile || (run->profile && run->activeProfile() == *run->profile);
  if (!stillCurrent(*run) || !sameProfile || !rootMatches(run->key)) {
    setNotice_(std::string("File unavailable: active workspace directory changed."));
    return;
  }
  // The inspection and the opening read the file system: off the GUI thread.
  auto alive = alive_;
  const fs::path root = run->key.cwd;
  auto inflight = inflight_;
  {
    std::lock_guard lock(inflight->mutex);
    ++inflight->count;
  }
  std::thread([this, alive, inflight, run, root, &main = main_] {
    auto check = inspectProjectFile(run->path, root);
    auto file = std::make_shared<OpenedProjectFile>(openProjectFile(run->path, root));
    main.post([this, alive, run, check, file] {
      if (*alive) afterInspection(run, check, file);
    });
    std::lock_guard lock(inflight->mutex);
    if (--inflight->count == 0) inflight->idle.notify_all();
  }).detach();
}

void LedgerFileOpener::afterInspection(std::shared_ptr<Run> run, ProjectFileCheck check,
                                       std::shared_ptr<OpenedProjectFile> file) {
  if (!stillCurrent(*run) || !rootMatches(run->key)) return;
  const std::string unavailable = "File unavailable: " + run->path;
  if (check.outsideRoot || file->refusal() == OpenedProjectFile::Refusal::outsideRoot) {
    setNotice_(unavailable + " resolves outside the project root.");
    return;
  }
  if (codebase_.hasPendingChange(run->path)) {
    auto alive = alive_;
    codebase_.loadDiff(run->path, [this, alive, run, unavailable](bool loaded) {
      if (!*alive || !stillCurrent(*run)) return;
      if (!loaded) {
        setNotice_(codebase_.editorError().value_or(unavailable));
        return;
      }
      setNotice_(std::nullopt);
      setPane_(LedgerPane::diff);
    });
    return;
  }
  if (check.existsAsRegularFile && *file) {
    if (codebase_.openFile(run->path, std::move(*file))) {
      setNotice_(std::nullopt);
      setPane_(LedgerPane::editor);
    } else {
      setNotice_(codebase_.editorError().value_or(unavailable));
    }
    return;
  }
  setNotice_(unavailable + " was deleted or moved.");
}

}  // namespace velinto::workspace::chrome
