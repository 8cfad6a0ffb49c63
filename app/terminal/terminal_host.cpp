#include "terminal_host.hpp"

#include "app/command/command_failure.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

#include <boost/json.hpp>
#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace velinto::terminal {

using velinto::command::CommandFailure;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the stored dates.
constexpr double kReferenceEpoch = 978'307'200;

double nowSinceReferenceDate() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count() - kReferenceEpoch;
}

std::string homePath() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool isExecutable(const std::string& path) { return !path.empty() && path[0] == '/' && ::access(path.c_str(), X_OK) == 0; }

std::optional<std::string> defaultLoginShell() {
  if (const char* shell = std::getenv("SHELL"); shell && isExecutable(shell)) return std::string(shell);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && isExecutable(pw->pw_shell))
    return std::string(pw->pw_shell);
  for (const char* fallback : {"/bin/bash", "/bin/sh"})
    if (isExecutable(fallback)) return std::string(fallback);
  return std::nullopt;
}

// Expands a leading "~", then trims; empty counts as absent.
std::optional<std::string> normaliseAgentDir(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  std::string text = *dir;
  if (text.starts_with("~")) text = homePath() + text.substr(1);
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  return text;
}

std::string standardised(const fs::path& p) { return p.lexically_normal().string(); }

void putOptional(json::object& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

std::optional<std::string> readOptional(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return std::string(v->as_string());
}

std::string readRequired(const json::object& o, const char* key) {
  auto v = readOptional(o, key);
  if (!v) throw std::runtime_error(std::string("the key \"") + key + "\" is missing");
  return *v;
}

}  // namespace

std::string encodeSurfaces(const std::vector<OwnedSurface>& surfaces) {
  json::array a;
  for (const auto& s : surfaces) {
    json::object o;
    o["id"] = s.id;
    o["workspaceId"] = s.workspaceId;
    o["title"] = s.title;
    o["startedAt"] = s.startedAt;
    putOptional(o, "agentDir", s.agentDir);
    putOptional(o, "cwd", s.cwd);
    putOptional(o, "briselBind", s.briselBind);
    putOptional(o, "quenchetDir", s.quenchetDir);
    putOptional(o, "nativeSessionId", s.nativeSessionId);
    if (s.nativeSessionFile) o["nativeSessionFile"] = "file://" + *s.nativeSessionFile;
    putOptional(o, "originalWorkspaceId", s.originalWorkspaceId);
    if (s.resumeCommand) o["resumeCommand"] = json::parse(s.resumeCommand->toJson());
    a.push_back(std::move(o));
  }
  return json::serialize(a);
}

std::vector<OwnedSurface> decodeSurfaces(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) throw std::runtime_error("the data is not JSON (" + ec.message() + ")");
  if (!v.is_array()) throw std::runtime_error("the data is not a list of surfaces");
  std::vector<OwnedSurface> out;
  for (const auto& item : v.as_array()) {
    if (!item.is_object()) throw std::runtime_error("a surface is not an object");
    const auto& o = item.as_object();
    OwnedSurface s;
    s.id = readRequired(o, "id");
    s.workspaceId = readRequired(o, "workspaceId");
    s.title = readRequired(o, "title");
    auto* started = o.if_contains("startedAt");
    if (!started || !started->is_number()) throw std::runtime_error("the key \"startedAt\" is missing");
    s.startedAt = started->to_number<double>();
    s.agentDir = readOptional(o, "agentDir");
    s.cwd = readOptional(o, "cwd");
    s.briselBind = readOptional(o, "briselBind");
    s.quenchetDir = readOptional(o, "quenchetDir");
    s.nativeSessionId = readOptional(o, "nativeSessionId");
    if (auto file = readOptional(o, "nativeSessionFile"))
      s.nativeSessionFile = file->starts_with("file://") ? file->substr(7) : *file;
    s.originalWorkspaceId = readOptional(o, "originalWorkspaceId");
    if (auto* r = o.if_contains("resumeCommand"); r && !r->is_null()) {
      auto resume = PtyProgramResume::fromJson(json::serialize(*r));
      if (!resume) throw std::runtime_error("a resume command is malformed");
      s.resumeCommand = std::move(resume);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::string> outputTail(const std::string& bytes, size_t lines) {
  static const RE2 kEscape("\x1b\\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)|\x1b[\x40-\x5a\x5c-\x5f]");
  std::string text = base::utf8::lossy(bytes);
  RE2::GlobalReplace(&text, kEscape, "");
  std::vector<std::string> kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // CR LF is one break
    if (line.empty()) continue;
    // What a terminal shows after the line was overwritten: the last piece after a CR.
    std::string last;
    size_t p = 0;
    while (p <= line.size()) {
      size_t q = line.find('\r', p);
      if (q == std::string::npos) q = line.size();
      if (q > p) last = line.substr(p, q - p);
      p = q + 1;
    }
    std::string visible;
    for (char c : last)
      if (static_cast<unsigned char>(c) >= 32 && c != 127) visible.push_back(c);
    auto first = visible.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    kept.push_back(visible.substr(first, visible.find_last_not_of(" \t") - first + 1));
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (size_t i = kept.size() - std::min(lines, kept.size()); i < kept.size(); ++i) out += (out.empty() ? "" : "\n") + kept[i];
  return out;
}

// Shared with the children's callbacks, which run on the children's threads. They reach
// the main thread only through post(), which stops working once the host is gone (the
// executor may not outlive the host).
struct TerminalHost::Alive {
  TerminalHost* host;  // read and cleared on the main thread only
  std::mutex mutex;
  base::Executor* main;  // guarded by mutex; null once the host is gone

  static void post(const std::weak_ptr<Alive>& weak, std::function<void()> work) {
    auto alive = weak.lock();
    if (!alive) return;
    std::lock_guard lock(alive->mutex);
    if (alive->main) alive->main->post(std::move(work));
  }
};

TerminalHost::TerminalHost(base::Executor& main, TerminalHostServices services)
    : main_(main), services_(std::move(services)), alive_(std::make_shared<Alive>()) {
  alive_->host = this;
  alive_->main = &main_;
  if (!services_.loginShell) services_.loginShell = defaultLoginShell;
  restore();
}

TerminalHost::~TerminalHost() {
  {
    std::lock_guard lock(alive_->mutex);
    alive_->main = nullptr;
  }
  alive_->host = nullptr;
  for (auto& [id, child] : children_) child->close();
}

void TerminalHost::restore() {
  if (!services_.loadSurfaces) return;
  auto data = services_.loadSurfaces();
  if (!data) return;
  std::vector<OwnedSurface> records;
  try {
    records = decodeSurfaces(*data);
  } catch (const std::exception& e) {
    surfaceRestoreError_ = std::string("Could not decode saved surfaces: ") + e.what();
    base::log::warn("Velinto: " + *surfaceRestoreError_);
    return;
  }
  for (auto& r : records) {
    if (r.workspaceId == OwnedSurface::kLegacyNativeWorkspaceUUID) r.workspaceId = OwnedSurface::kNativeWorkspaceUUID;
    if (r.originalWorkspaceId == OwnedSurface::kLegacyNativeWorkspaceUUID)
      r.originalWorkspaceId = OwnedSurface::kNativeWorkspaceUUID;
    std::error_code ec;
    if (!r.nativeSessionId || !r.nativeSessionFile || !fs::is_regular_file(*r.nativeSessionFile, ec)) {
      std::string what = r.nativeSessionFile ? *r.nativeSessionFile : r.nativeSessionId ? *r.nativeSessionId : r.title;
      recordRestoreError("Required session journal is unavailable: " + what, r.id);
    }
  }
  setSurfaces(std::move(records));
}

void TerminalHost::recordRestoreError(const std::string& message, const std::string& id) {
  restoreErrors_[id] = message;
  base::log::warn("Velinto surface " + id + ": " + message);
}

void TerminalHost::setSurfaces(std::vector<OwnedSurface> surfaces) {
  surfaces_ = std::move(surfaces);
  surfaceIndex_.clear();
  for (size_t i = 0; i < surfaces_.size(); ++i) surfaceIndex_.try_emplace(surfaces_[i].id, i);
  changed_.emit();
}

void TerminalHost::persistNativeSurfaces() {
  if (!services_.saveSurfaces) return;
  std::vector<OwnedSurface> native;
  for (const auto& s : surfaces_)
    if (s.isNative()) native.push_back(s);
  services_.saveSurfaces(encodeSurfaces(native));
}

const OwnedSurface* TerminalHost::surface(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  auto it = surfaceIndex_.find(*id);
  return it == surfaceIndex_.end() ? nullptr : &surfaces_[it->second];
}

std::optional<std::string> TerminalHost::nativeSessionId(const std::optional<std::string>& id) const {
  auto* s = surface(id);
  return s ? s->nativeSessionId : std::nullopt;
}

std::optional<std::string> TerminalHost::nativeSessionFile(const std::optional<std::string>& id) const {
  auto* s = surface(id);
  return s ? s->nativeSessionFile : std::nullopt;
}

std::optional<std::string> TerminalHost::runtimeWorkspace(const std::optional<std::string>& id) const {
  auto* s = surface(id);
  if (!s) return std::nullopt;
  return s->originalWorkspaceId ? s->originalWorkspaceId : s->workspaceId;
}

std::shared_ptr<PtyRing> TerminalHost::ring(const std::string& id) const {
  auto it = rings_.find(id);
  return it == rings_.end() ? nullptr : it->second;
}

std::string TerminalHost::surfaceKind(const std::string& id) const {
  auto* s = surface(id);
  if (!s) return "unknown";
  if (s->isNative()) return "velinto";
  auto it = kinds_.find(id);
  return it == kinds_.end() ? "unknown" : it->second;
}

std::vector<std::tuple<std::string, std::string, pid_t>> TerminalHost::ptyRootPids() const {
  std::vector<std::tuple<std::string, std::string, pid_t>> out;
  for (const auto& s : surfaces_)
    if (auto it = children_.find(s.id); it != children_.end()) out.emplace_back(s.id, s.workspaceId, it->second->pid());
  return out;
}

std::string TerminalHost::launchChild(const std::string& workspaceId, const std::optional<fs::path>& cwd,
                                      const std::optional<std::string>& agentDir,
                                      const std::optional<std::string>& briselBind,
                                      const std::optional<std::string>& quenchetDir, const fs::path& executable,
                                      const std::vector<std::string>& arguments, const Environment& extraEnv,
                                      OwnedSurface record, const std::string& kind) {
  const std::string id = record.id;
  auto ring = std::make_shared<PtyRing>(PtyRing::kCapacity);
  std::weak_ptr<Alive> weak = alive_;
  auto scanner = std::make_shared<PtyOscScanner>([weak, id](const PtyProgramStatus& status) {
    Alive::post(weak, [weak, id, status] {
      auto alive = weak.lock();
      if (!alive || !alive->host || !alive->host->surface(id)) return;  // the tab is gone
      alive->host->programStatuses_[id] = status;
      alive->host->changed_.emit();
    });
  });
  PtySpawnContext context = services_.spawn;
  // Output wakes the views at most once per burst: the flag is cleared on the main thread.
  auto scheduled = std::make_shared<std::atomic<bool>>(false);
  context.onOutput = [weak, id, scheduled] {
    if (scheduled->exchange(true)) return;
    Alive::post(weak, [weak, id, scheduled] {
      scheduled->store(false);
      auto alive = weak.lock();
      if (alive && alive->host) alive->host->output_.emit(id);
    });
  };
  std::shared_ptr<ChildPty> child = spawnPty({.executable = executable, .arguments = arguments, .surfaceId = id,
                                              .workspaceId = workspaceId, .cwd = cwd, .agentDir = agentDir,
                                              .briselBind = briselBind, .quenchetDir = quenchetDir, .extraEnv = extraEnv},
                                             context, ring, scanner);
  attach(child, id);
  rings_[id] = ring;
  kinds_[id] = kind;
  auto list = surfaces_;
  list.push_back(std::move(record));
  setSurfaces(std::move(list));
  return id;
}

fs::path TerminalHost::locatePi(const std::string& workspaceId) const {
  fs::path pi;
  if (services_.locatePi) {
    pi = services_.locatePi();
  } else {
    auto env = childEnvironment({.surfaceId = "", .workspaceId = workspaceId}, services_.spawn);
    pi = "pi";
    std::string path = env["PATH"];
    for (size_t start = 0; start <= path.size();) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      fs::path candidate = fs::path(path.substr(start, end - start)) / "pi";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
        pi = candidate;
        break;
      }
      start = end + 1;
    }
    if (!pi.is_absolute()) throw CommandFailure("Could not find pi in " + path + ".");
  }
  return pi;
}

std::string TerminalHost::launchPi(const std::string& workspaceId, const std::optional<fs::path>& cwd,
                                   const std::optional<std::string>& agentDir,
                                   const std::optional<std::string>& briselBind,
                                   const std::optional<std::string>& quenchetDir) {
  auto dir = normaliseAgentDir(agentDir);
  const std::string folder = standardised(cwd ? *cwd : fs::path(homePath()));
  std::string title = fs::path(folder).filename().string();
  if (title.empty() || folder == standardised(homePath())) title = "New conversation";
  if (services_.sandboxed) throw CommandFailure("Pi requires the standalone version of Velinto.");
  const fs::path pi = locatePi(workspaceId);
  // Pi keeps its own agent folder; without one it uses its default under the home folder.
  const std::string agentFolder = dir ? *dir : (fs::path(homePath()) / ".pi" / "agent").string();
  // The agent folder goes through PI_CODING_AGENT_DIR only: the Pi agent refuses an
  // "--agent-dir" option ("Unknown option") and would not start.
  std::vector<std::string> args = {"--append-system-prompt", kTabInstruction};
  Environment extra = {{"PI_PROGRAM_STATUS", "1"}, {"PI_CODING_AGENT_DIR", agentFolder}};
  OwnedSurface record{base::Uuid::v4().str_upper(), workspaceId, title, nowSinceReferenceDate(), dir, folder,
                      briselBind, quenchetDir, {}, {}, {}, {}};
  return launchChild(workspaceId, cwd, dir, briselBind, quenchetDir, pi, args, extra, std::move(record), "pi");
}

std::string TerminalHost::launchPiSession(const SessionJournal& journal, const std::string& title,
                                          const std::string& workspaceId, const std::optional<std::string>& agentDir,
                                          const std::optional<std::string>& briselBind,
                                          const std::optional<std::string>& quenchetDir) {
  auto dir = normaliseAgentDir(agentDir);
  const std::string folder = journal.cwd.empty() ? homePath() : journal.cwd;
  const fs::path pi = locatePi(workspaceId);
  const std::string agentFolder = dir ? *dir : (fs::path(homePath()) / ".pi" / "agent").string();
  std::vector<std::string> args = {"--append-system-prompt", kTabInstruction, "--session", journal.file.string()};
  Environment extra = {{"PI_PROGRAM_STATUS", "1"}, {"PI_CODING_AGENT_DIR", agentFolder}};
  OwnedSurface record{base::Uuid::v4().str_upper(), workspaceId, title, nowSinceReferenceDate(), dir, folder,
                      briselBind, quenchetDir, journal.sessionId, journal.file.string(), {}, {}};
  // Its exit is observed like every other child's; the persisted tab stays for a reopen.
  auto id = launchChild(workspaceId, fs::path(folder), dir, briselBind, quenchetDir, pi, args, extra, std::move(record), "pi");
  persistNativeSurfaces();
  return id;
}

std::string TerminalHost::registerImportedNativeSession(const SessionJournal& journal, const std::string& title,
                                                        const std::string& workspaceId,
                                                        const std::optional<std::string>& agentDir,
                                                        const std::optional<std::string>& briselBind,
                                                        const std::optional<std::string>& quenchetDir) {
  OwnedSurface record{base::Uuid::v4().str_upper(), workspaceId, title, nowSinceReferenceDate(), normaliseAgentDir(agentDir),
                      journal.cwd.empty() ? homePath() : journal.cwd, briselBind, quenchetDir, journal.sessionId,
                      journal.file.string(), {}, {}};
  const std::string id = record.id;
  auto list = surfaces_;
  list.push_back(std::move(record));
  setSurfaces(std::move(list));
  persistNativeSurfaces();
  return id;
}

std::string TerminalHost::launchTerminal(const std::string& workspaceId, const std::optional<fs::path>& cwd,
                                         const std::optional<std::string>& agentDir,
                                         const std::optional<std::string>& briselBind,
                                         const std::optional<std::string>& quenchetDir,
                                         const std::optional<Command>& command) {
  const std::string folder = standardised(cwd ? *cwd : fs::path(homePath()));
  auto shell = services_.loginShell();
  fs::path executable;
  if (command) executable = command->executable;
  else if (shell) executable = *shell;
  else throw CommandFailure("The configured login shell is unavailable.");
  std::vector<std::string> args = command ? command->arguments : std::vector<std::string>{};
  Environment extra = {{"SHELL", shell ? *shell : "/bin/sh"},
                       {"TERM_PROGRAM", "Velinto"},
                       {"VELINTO_TERMINAL", "1"},
                       {"PI_PROGRAM_STATUS", "1"}};
  std::string title = command ? command->executable.filename().string() : "Terminal";
  OwnedSurface record{base::Uuid::v4().str_upper(), workspaceId, title, nowSinceReferenceDate(), agentDir, folder,
                      briselBind, quenchetDir, {}, {}, {}, {}};
  return launchChild(workspaceId, cwd, agentDir, briselBind, quenchetDir, executable, args, extra, std::move(record), "terminal");
}

void TerminalHost::attach(std::shared_ptr<ChildPty> child, const std::string& id) {
  children_[id] = child;
  std::weak_ptr<Alive> weak = alive_;
  const ChildPty* owner = child.get();
  child->observeExit([weak, id, owner](std::optional<int> status) {
    Alive::post(weak, [weak, id, owner, status] {
      auto alive = weak.lock();
      if (alive && alive->host) alive->host->childExited(id, owner, status);
    });
  });
}

void TerminalHost::childExited(const std::string& id, const ChildPty* owner, std::optional<int> status) {
  (void)status;
  auto it = children_.find(id);
  if (it == children_.end() || it->second.get() != owner) return;  // terminated or replaced
  children_.erase(it);
  rings_.erase(id);
  programStatuses_.erase(id);
  auto list = surfaces_;
  std::erase_if(list, [&](const OwnedSurface& s) { return s.id == id && !s.isNative(); });
  setSurfaces(std::move(list));
}

bool TerminalHost::moveSurface(const std::string& id, const std::string& from, const std::string& to) {
  if (from == to) return false;
  auto list = surfaces_;
  auto it = std::find_if(list.begin(), list.end(), [&](const OwnedSurface& s) { return s.id == id && s.workspaceId == from; });
  if (it == list.end()) return false;
  OwnedSurface record = *it;
  list.erase(it);
  if (!record.originalWorkspaceId) record.originalWorkspaceId = from;
  record.workspaceId = to;
  list.push_back(std::move(record));
  setSurfaces(std::move(list));
  persistNativeSurfaces();
  return true;
}

void TerminalHost::reopen(const OwnedSurface& record) {
  if (surfaceIndex_.contains(record.id)) return;
  auto list = surfaces_;
  list.push_back(record);
  setSurfaces(std::move(list));
  persistNativeSurfaces();
}

void TerminalHost::terminate(const std::string& id) {
  if (auto it = children_.find(id); it != children_.end()) {
    auto child = it->second;
    children_.erase(it);
    child->close();
  }
  restoreErrors_.erase(id);
  rings_.erase(id);
  programStatuses_.erase(id);
  auto list = surfaces_;
  std::erase_if(list, [&](const OwnedSurface& s) { return s.id == id; });
  setSurfaces(std::move(list));
  persistNativeSurfaces();
}

void TerminalHost::clearProgramStatus(const std::string& id) {
  if (programStatuses_.erase(id)) changed_.emit();
}

void TerminalHost::resize(const std::string& id, uint16_t rows, uint16_t cols) {
  if (rows == 0 || cols == 0) return;
  if (auto it = children_.find(id); it != children_.end()) it->second->resize(rows, cols);
}

bool TerminalHost::send(const std::string& bytes, const std::string& id) {
  if (bytes.empty()) return true;
  auto it = children_.find(id);
  if (it == children_.end()) return false;
  if (it->second->send(bytes)) return true;
  if (services_.beep) services_.beep();
  return false;
}

}  // namespace velinto::terminal
