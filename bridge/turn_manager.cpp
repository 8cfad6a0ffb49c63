#include "bridge/turn_manager.hpp"

#include "base/process.hpp"
#include "bridge/agent_events.hpp"
#include "bridge/catalog.hpp"
#include "bridge/line_reader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>

namespace bridge {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TurnProcess {
  explicit TurnProcess(base::process::Child c) : child(std::move(c)) {}
  base::process::Child child;
  int stdin_fd = -1;
  std::string stdin_text;
  std::vector<fs::path> cleanup;
};

namespace {

fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

void remove_dirs(const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
}

std::string backend_turn_dir_name(const std::string& backend, const std::string& id) { return backend + "-turn-" + id; }

}  // namespace

TurnManager::TurnManager(TurnManagerConfig config, std::shared_ptr<StickyStore> store)
    : config_(std::move(config)), store_(std::move(store)) {
  config_.max_inflight = std::max<uint64_t>(1, config_.max_inflight);
  config_.max_queue = std::max<uint64_t>(1, config_.max_queue);
  config_.print_timeout = std::max<uint64_t>(30, config_.print_timeout);
  config_.tool_wait_timeout = std::max<uint64_t>(60, config_.tool_wait_timeout);
}

std::shared_ptr<TurnManager> TurnManager::create(TurnManagerConfig config, std::shared_ptr<StickyStore> store) {
  // A write to an agent that already exited must come back as EPIPE, not end the bridge.
  ::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<TurnManager> tm(new TurnManager(std::move(config), std::move(store)));
  tm->sweep_stale_turn_folders();
  return tm;
}

TurnManager::~TurnManager() { stop_maintenance(); }

AdmissionSlot& AdmissionSlot::operator=(AdmissionSlot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->give_back_slot();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

AdmissionSlot::~AdmissionSlot() {
  if (owner_) owner_->give_back_slot();
}

void TurnManager::give_back_slot() {
  {
    std::lock_guard lock(admission_mu_);
    --inflight_;
  }
  admission_cv_.notify_one();
}

std::variant<AdmissionSlot, ErrorAnswer> TurnManager::admit(const TurnRequest& request) {
  const auto& c = config_;
  std::unique_lock lock(admission_mu_);
  if (shutting_down_) return ErrorAnswer{503, "server_error", "bridge shutting down", {}};
  if (inflight_ >= c.max_inflight) {
    if (queued_.load() >= c.max_queue)
      return ErrorAnswer{429, "rate_limit_error", c.backend + " bridge busy: queue full", {}};
    ++queued_;
    // Waits in slices so a client that went away meanwhile leaves the queue.
    bool client_left = false;
    while (!admission_cv_.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return inflight_ < c.max_inflight || shutting_down_; })) {
      if (request.client_gone && request.client_gone()) {
        client_left = true;
        break;
      }
    }
    --queued_;
    if (client_left) return ErrorAnswer{499, "server_error", "client disconnected", {}};
    if (shutting_down_) return ErrorAnswer{503, "server_error", "bridge shutting down", {}};
  }
  ++inflight_;
  return AdmissionSlot(this);
}

std::variant<std::shared_ptr<LiveTurn>, ErrorAnswer> TurnManager::start_live_turn(const TurnPlan& plan,
                                                                                  const TurnRequest& request) {
  auto slot = admit(request);
  if (slot.index() == 1) {
    if (plan.image_dir) remove_dirs({*plan.image_dir});
    return std::get<1>(slot);
  }
  return start_live_turn(plan, request, std::move(std::get<0>(slot)));
}

std::variant<std::shared_ptr<LiveTurn>, ErrorAnswer> TurnManager::start_live_turn(const TurnPlan& plan,
                                                                                  const TurnRequest& request,
                                                                                  AdmissionSlot slot) {
  const auto& c = config_;
  // The slot goes back when the start fails; from registration on, the turn holds it until
  // release_live_turn().
  auto give_back = [&](ErrorAnswer e) -> std::variant<std::shared_ptr<LiveTurn>, ErrorAnswer> {
    slot = AdmissionSlot();
    if (plan.image_dir) remove_dirs({*plan.image_dir});
    return e;
  };

  std::string turn_id = uuid_hex(24);
  std::vector<fs::path> cleanup;
  if (plan.image_dir) cleanup.push_back(*plan.image_dir);
  fs::path turn_dir = fs::temp_directory_path() / backend_turn_dir_name(c.backend, turn_id);
  if (c.backend != "agy") {
    std::error_code ec;
    fs::create_directories(turn_dir, ec);
    if (!ec && ::chmod(turn_dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (ec) return give_back({500, "server_error", "create turn workdir: " + ec.message(), {}});
    cleanup.push_back(turn_dir);
  }
  // 2. Working and file directories.
  fs::path cwd = turn_dir, file_dir = turn_dir;
  std::optional<fs::path> workspace;
  if (c.backend == "claude") {
    cwd = c.work_dir;
  } else if (c.backend == "cursor") {
    workspace = c.work_dir / "cursor" / plan.archive_key.value_or(turn_id);
  } else if (c.backend == "agy") {
    if (plan.archive_key)
      workspace = c.work_dir / "agy" / *plan.archive_key;
    else
      cwd = file_dir = c.work_dir;
  }
  if (workspace) {
    std::error_code ec;
    fs::create_directories(*workspace, ec);
    if (!ec && ::chmod(workspace->c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    if (!ec) fs::last_write_time(*workspace, fs::file_time_type::clock::now(), ec);
    if (ec) return give_back({500, "server_error", "create session workspace: " + ec.message(), {}});
    cwd = file_dir = *workspace;
  }
  // 3. Command line.
  CliCommandSpec spec;
  spec.backend = c.backend;
  spec.program = c.cli_bin;
  spec.mcp_url = c.mcp_base_url + "/t/" + plan.token;
  spec.file_dir = file_dir;
  spec.images = plan.images;
  spec.print_timeout = c.print_timeout;
  if (!request.model.empty()) spec.model = request.model;
  if (!request.effort.empty()) spec.effort = request.effort;
  spec.resume = plan.resume;
  spec.system_prompt = plan.system_prompt;
  if (request.json_schema) spec.output_schema = json::value(*request.json_schema);
  spec.caller_mcp = request.tools.tools_enabled;
  if (c.backend == "codex") spec.codex_model_catalog = codex_tool_catalog(c.cli_bin);
  auto argv = build_cli_argv(spec);
  if (argv.index() == 1) {
    return give_back({500, "server_error", std::get<1>(argv), {}});
  }
  auto& args = std::get<0>(argv);
  if (args.empty() || args[0].empty()) return give_back({502, "upstream_error", "empty CLI command", {}});
  // 4. Spawn. The bridge's own bearer token never reaches an agent.
  base::process::Options opt;
  opt.argv = args;
  opt.cwd = cwd;
  opt.env_set = {{"CLI_BRIDGE_BACKEND", c.backend}, {"BRIDGE_STATE_DIR", c.state_dir.string()}};
  opt.env_unset = {"BRIDGE_AUTH_TOKEN"};
  if (c.backend == "claude") {
    opt.env_unset.push_back("CLAUDECODE");
    opt.env_unset.push_back("CLAUDE_CODE_ENTRYPOINT");
  }
  opt.stdin_mode = base::process::Stdio::pipe;
  auto child = base::process::spawn(opt);
  if (!child) {
    remove_dirs(cleanup);
    return give_back({502, "upstream_error", "failed to spawn " + args[0] + ": " + child.error().message, {}});
  }
  auto proc = std::make_unique<TurnProcess>(std::move(*child));
  proc->cleanup = std::move(cleanup);
  proc->stdin_fd = ::fcntl(proc->child.stdin_fd(), F_DUPFD_CLOEXEC, 3);
  proc->child.close_stdin();
  proc->stdin_text = plan.prompt;

  auto turn = std::make_shared<LiveTurn>();
  turn->id = turn_id;
  turn->token = plan.token;
  turn->workdir = cwd;
  turn->session_key = request.session_key;
  turn->commit = TurnCommitValues{request.model,        request.effort,          request.format_digest,
                                  request.stable_system_digest, request.tools_digest, request.volatile_digest,
                                  request.tool_choice_label, std::nullopt};
  turn->tools_enabled = request.tools.tools_enabled;
  turn->forced_tool = request.tools.forced_tool;
  turn->tools = request.tools.tools;
  if (plan.archive_key && request.tools.tools_enabled) turn->archive_key = plan.archive_key;
  turn->pid = proc->child.pid();
  turn->last_activity_ms = now_unix_ms();
  turn->usage = zero_usage();
  {
    std::lock_guard lock(registry_mu_);
    tokens_[turn->token] = turn->id;
    turns_[turn->id] = turn;
  }
  slot.owner_ = nullptr;  // released by release_live_turn() when the supervisor ends
  std::thread([self = shared_from_this(), turn, p = proc.release()] { self->supervise(turn, p); }).detach();
  return turn;
}

void TurnManager::supervise(std::shared_ptr<LiveTurn> turn, TurnProcess* raw) {
  std::unique_ptr<TurnProcess> proc(raw);
  const std::string& backend = config_.backend;
  // Feed the prompt. Most prompts fit the pipe at once; a larger one gets its own thread so
  // an agent that reads slowly cannot stop us reading its output.
  std::string prompt_text = std::move(proc->stdin_text);
  if (prompt_text.empty() || prompt_text.back() != '\n') prompt_text.push_back('\n');
  size_t fed = 0;
  if (proc->stdin_fd >= 0) {
    ::fcntl(proc->stdin_fd, F_SETFL, ::fcntl(proc->stdin_fd, F_GETFL) | O_NONBLOCK);
    while (fed < prompt_text.size()) {
      ssize_t n = ::write(proc->stdin_fd, prompt_text.data() + fed, prompt_text.size() - fed);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      fed += static_cast<size_t>(n);
    }
    ::fcntl(proc->stdin_fd, F_SETFL, ::fcntl(proc->stdin_fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::thread writer;
  if (proc->stdin_fd >= 0 && fed < prompt_text.size() && errno == EAGAIN) {
    writer = std::thread([fd = proc->stdin_fd, text = std::move(prompt_text), fed]() mutable {
      size_t off = fed;
      while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  } else if (proc->stdin_fd >= 0) {
    ::close(proc->stdin_fd);
  }

  AgentEventReader reader;
  reader.backend = backend;
  reader.usage = zero_usage();
  std::deque<std::string> stderr_ring;
  bool result_seen = false;
  auto last_line = std::chrono::steady_clock::now();
  bool killed_after_abort = false;

  auto handle_line = [&](std::string_view raw_line) {
    auto line = trim(raw_line);
    if (line.empty() || line[0] != '{') return;
    auto v = parse_json(line);
    if (!v || !v->is_object()) return;
    turn->last_activity_ms = now_unix_ms();
    {
      std::lock_guard lock(turn->mu);
      if (turn->tool_results_delivered) {
        turn->tool_results_delivered = false;
        reader.cursor_answer.clear();
        reader.cursor_thinking.clear();
      }
    }
    std::vector<Piece> pieces;
    if (apply_agent_event_line(reader, *v, pieces)) result_seen = true;
    {
      std::lock_guard lock(turn->mu);
      if (reader.conversation_id) turn->conversation_id = reader.conversation_id;
      turn->usage = reader.usage;
      for (const auto& p : pieces)
        if (p.kind == Piece::text) turn->text += p.value;
    }
    for (auto& p : pieces) {
      TurnEvent ev;
      ev.kind = p.kind == Piece::text ? TurnEvent::Kind::text : TurnEvent::Kind::reasoning;
      ev.text = std::move(p.value);
      turn->send_event(std::move(ev));
    }
  };
  LineReader out_lines(kAgentLineLimit), err_lines(kStderrLineLimit);
  auto on_stdout_line = [&](std::string_view l, bool cut) {
    if (cut) {
      std::fprintf(stderr, "[bridge] skipped an agent output line over %zu bytes\n", kAgentLineLimit);
      return;
    }
    handle_line(l);
  };
  auto on_stderr_line = [&](std::string_view l, bool cut) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) return;
    if (stderr_ring.size() >= 120) stderr_ring.pop_front();
    stderr_ring.emplace_back(utf8_lossy(l) + (cut ? "\xE2\x80\xA6" : ""));
  };
  auto escalate = [&] {
    std::lock_guard lock(turn->mu);
    if (turn->aborted && !killed_after_abort && std::chrono::steady_clock::now() - turn->abort_time >= 5s) {
      killed_after_abort = true;
      signal_agent_group(proc->child.pid(), SIGKILL);
    }
  };

  while (true) {
    auto more = proc->child.read_output(100ms, [&](base::process::Stream s, std::string_view data) {
      if (s == base::process::Stream::out) {
        last_line = std::chrono::steady_clock::now();
        out_lines.feed(data, on_stdout_line);
      } else {
        err_lines.feed(data, on_stderr_line);
      }
    });
    escalate();
    if (!more || !*more) break;
    if (result_seen && std::chrono::steady_clock::now() - last_line >= 5s) break;
  }
  out_lines.finish(on_stdout_line);
  err_lines.finish(on_stderr_line);

  int exit_code = -1;
  auto reap_deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<base::process::ExitStatus> status;
  while (!(status = proc->child.try_wait()) && std::chrono::steady_clock::now() < reap_deadline) {
    escalate();
    std::this_thread::sleep_for(20ms);
  }
  if (status) {
    exit_code = status->signal ? -1 : status->code;
  } else {
    signal_agent_group(proc->child.pid(), SIGKILL);
    auto r = proc->child.wait_for(5s);
    (void)r;
    exit_code = -9;
  }
  {
    std::lock_guard lock(turn->mu);
    turn->pid = 0;
  }
  if (writer.joinable()) writer.join();

  std::string stderr_text;
  for (size_t i = 0; i < stderr_ring.size(); ++i) stderr_text += (i ? "\n" : "") + stderr_ring[i];
  stderr_text = quoted_tail(std::string(trim(stderr_text)), kQuotedStderrLimit);

  std::optional<std::string> failure;
  std::map<std::string, std::shared_ptr<ToolWaiter>> waiters;
  TurnEvent last;
  {
    std::lock_guard lock(turn->mu);
    if (turn->abort_reason)
      failure = turn->abort_reason;
    else if (reader.error_message)
      failure = reader.error_message;
    else if (exit_code != 0 || !result_seen)
      failure = stderr_text.empty() ? backend + " exited with rc=" + std::to_string(exit_code) : stderr_text;
    turn->abort_reason = failure;
    std::string final_text = reader.result_text.empty() ? turn->text : reader.result_text;
    waiters.swap(turn->waiters);
    turn->pending_ids.clear();
    turn->phase = !failure ? TurnPhase::completed : turn->aborted ? TurnPhase::aborted : TurnPhase::failed;
    turn->ended = true;
    if (failure) {
      last.kind = TurnEvent::Kind::error;
      last.text = *failure;
      last.no_retry = turn->aborted;
    } else {
      last.kind = TurnEvent::Kind::done;
      last.text = final_text;
      last.conversation_id = turn->conversation_id;
      last.usage = turn->usage;
    }
  }
  for (auto& [id, w] : waiters) w->complete(failure.value_or("turn finished"), true);
  turn->send_event(std::move(last));
  turn->close_events();
  release_live_turn(turn->id);
  remove_dirs(proc->cleanup);
  proc.reset();
  turn->mark_finished();
}

void TurnManager::release_live_turn(const std::string& turn_id) {
  {
    std::lock_guard lock(registry_mu_);
    turns_.erase(turn_id);
    for (auto it = tokens_.begin(); it != tokens_.end();) it = it->second == turn_id ? tokens_.erase(it) : std::next(it);
    for (auto it = tool_calls_.begin(); it != tool_calls_.end();)
      it = it->second == turn_id ? tool_calls_.erase(it) : std::next(it);
  }
  {
    std::lock_guard lock(admission_mu_);
    --inflight_;
  }
  admission_cv_.notify_one();
}

std::shared_ptr<LiveTurn> TurnManager::lookup_turn(const std::string& token) {
  std::lock_guard lock(registry_mu_);
  auto t = tokens_.find(token);
  if (t == tokens_.end()) return nullptr;
  auto it = turns_.find(t->second);
  if (it == turns_.end() || it->second->finished.load()) return nullptr;
  return it->second;
}

bool TurnManager::register_tool_call(const std::string& call_id, const LiveTurn& turn) {
  std::lock_guard lock(registry_mu_);
  if (turn.finished.load() || !tokens_.count(turn.token)) return false;
  tool_calls_[call_id] = turn.id;
  return true;
}

void TurnManager::forget_tool_call(const std::string& call_id) {
  std::lock_guard lock(registry_mu_);
  tool_calls_.erase(call_id);
}

std::shared_ptr<LiveTurn> TurnManager::find_session_turn(const std::string& session_key) {
  std::lock_guard lock(registry_mu_);
  for (auto& [id, t] : turns_)
    if (!t->finished.load() && t->session_key == session_key) return t;
  return nullptr;
}

std::shared_ptr<LiveTurn> TurnManager::find_tool_call_turn(const std::string& call_id) {
  std::lock_guard lock(registry_mu_);
  auto c = tool_calls_.find(call_id);
  if (c == tool_calls_.end()) return nullptr;
  auto it = turns_.find(c->second);
  if (it == turns_.end() || it->second->finished.load()) return nullptr;
  return it->second;
}

std::shared_ptr<std::mutex> TurnManager::session_lock(const std::string& key) {
  std::lock_guard lock(registry_mu_);
  auto& l = session_locks_[key];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

void TurnManager::sweep_stale_turn_folders() {
  std::vector<fs::path> running;
  {
    std::lock_guard lock(registry_mu_);
    for (auto& [id, t] : turns_)
      if (!t->finished.load())
        if (auto c = canonical_or_empty(t->workdir); !c.empty()) running.push_back(c);
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) return;
  auto cutoff = fs::file_time_type::clock::now() - 7200s;
  fs::directory_iterator it(tmp, ec), end;
  if (ec) return;
  static const char* kPrefixes[] = {"agy-turn-", "claude-turn-", "codex-turn-", "cursor-turn-", "cli-bridge-img-", "agy-img-"};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().string());
    bool keep = false;
    for (auto* p : kPrefixes) keep = keep || starts_with(name, p);
    if (!keep) continue;
    auto c = canonical_or_empty(it->path());
    bool in_use = false;
    for (const auto& r : running) in_use = in_use || (!c.empty() && c == r);
    if (in_use) continue;
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2 || t >= cutoff) continue;
    fs::remove_all(it->path(), e2);
  }
}

void TurnManager::abort_live_turns(const std::vector<std::shared_ptr<LiveTurn>>& turns, const std::string& reason) {
  {
    std::lock_guard lock(registry_mu_);
    for (const auto& t : turns) {
      tokens_.erase(t->token);
      for (auto it = tool_calls_.begin(); it != tool_calls_.end();)
        it = it->second == t->id ? tool_calls_.erase(it) : std::next(it);
    }
  }
  for (const auto& t : turns) abort_live_turn(*t, reason);
  auto deadline = std::chrono::steady_clock::now() + 6s;
  for (const auto& t : turns) t->wait_finished(deadline);
}

void TurnManager::shutdown_live_turns(const std::string& reason) {
  std::vector<std::shared_ptr<LiveTurn>> live;
  {
    std::lock_guard lock(admission_mu_);
    shutting_down_ = true;
  }
  admission_cv_.notify_all();
  {
    std::lock_guard lock(registry_mu_);
    for (auto& [id, t] : turns_)
      if (!t->finished.load()) live.push_back(t);
  }
  for (auto& t : live) abort_live_turn(*t, reason);
  auto deadline = std::chrono::steady_clock::now() + 6s;
  for (auto& t : live) t->wait_finished(deadline);
}

TurnManager::Counts TurnManager::counts() {
  uint64_t inflight;
  {
    std::lock_guard lock(admission_mu_);
    inflight = inflight_;
  }
  std::lock_guard lock(registry_mu_);
  return {inflight, queued_.load(), turns_.size(), tool_calls_.size()};
}

void TurnManager::start_maintenance(std::function<void()> prune) {
  maint_thread_ = std::thread([this, prune = std::move(prune)] { maintenance_loop(prune); });
}

void TurnManager::stop_maintenance() {
  {
    std::lock_guard lock(maint_mu_);
    maint_stop_ = true;
  }
  maint_cv_.notify_all();
  if (maint_thread_.joinable()) maint_thread_.join();
}

void TurnManager::maintenance_loop(std::function<void()> prune) {
  auto last_cleanup = std::chrono::steady_clock::now();
  std::unique_lock lock(maint_mu_);
  while (!maint_cv_.wait_for(lock, 30s, [&] { return maint_stop_; })) {
    lock.unlock();
    int64_t limit_ms = static_cast<int64_t>(config_.tool_wait_timeout + 120) * 1000;
    std::vector<std::shared_ptr<LiveTurn>> idle;
    {
      std::lock_guard reg(registry_mu_);
      for (auto& [id, t] : turns_)
        if (!t->finished.load() && now_unix_ms() - t->last_activity_ms.load() > limit_ms) idle.push_back(t);
    }
    for (auto& t : idle) abort_live_turn(*t, "idle turn timeout");
    if (std::chrono::steady_clock::now() - last_cleanup >= 600s) {
      last_cleanup = std::chrono::steady_clock::now();
      {
        std::lock_guard reg(registry_mu_);
        for (auto it = session_locks_.begin(); it != session_locks_.end();)
          it = it->second.use_count() == 1 ? session_locks_.erase(it) : std::next(it);
      }
      sweep_stale_turn_folders();
      if (prune) prune();
    }
    lock.lock();
  }
}

}  // namespace bridge
