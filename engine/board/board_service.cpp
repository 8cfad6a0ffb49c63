// The board service's asynchronous half: the listener, one task per connection with its
// frame reader, the handshake and owner commands, and the ending of a connection. All
// connection state lives on one I/O thread; custody work runs on the custody thread.
#include "engine/board/board_service.hpp"

#include "base/time.hpp"
#include "engine/board/board_database.hpp"
#include "engine/board/connection_steps.hpp"
#include "engine/board/frame_stream.hpp"
#include "engine/board/listener_owner.hpp"
#include "engine/board/producer_custody.hpp"
#include "engine/board/protocol.hpp"
#include "engine/board/refusal_ledger.hpp"
#include "engine/board/root_state.hpp"
#include "engine/board/source_identity.hpp"
#include "engine/board/status_answer.hpp"
#include "engine/board/transport_failures.hpp"
#include "engine/records/codec.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <atomic>
#include <map>
#include <thread>

namespace brisel::board {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using records::Value;
using Socket = asio::local::stream_protocol::socket;
using FrameChannel = asio::experimental::channel<void(boost::system::error_code, FrameItem)>;
using namespace std::chrono_literals;

namespace {

void log_line(const std::string& text) {
  std::string line = "[briseld] " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string request_id_debug(const std::optional<base::Uuid>& id) {
  return id ? "Some(" + id->str() + ")" : "None";
}

// An error text (plain message or failure text) that ends the connection.
using Ending = std::optional<std::string>;

}  // namespace

struct BoardService::Impl : std::enable_shared_from_this<Impl> {
  std::filesystem::path board_dir;
  asio::io_context io;
  asio::thread_pool custody_pool{1};  // holds the board store: one custody step at a time
  asio::thread_pool blocking_pool{2};  // file measurements
  std::unique_ptr<BoardStore> store;
  OwnedListener owned;
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::thread io_thread;
  std::int64_t started_at_ms = base::time::now_epoch_ms();
  std::atomic<bool> stopped{false};

  // Live state, touched only on the I/O thread.
  BoardRootStatus status;
  std::uint64_t policy_version = 0;
  std::uint64_t signal_version = 0;
  std::map<std::string, base::Uuid> leases;  // session ID -> producer lease
  RefusalLedger refusals;
  bool delivery_owner_held = false;
  std::vector<std::shared_ptr<asio::steady_timer>> delivery_owner_waiters;
  std::vector<std::weak_ptr<Socket>> sockets;
  std::atomic<int> live_connections{0};

  // Runs `f()` on `pool` and resumes here, on the I/O thread, with its result; nothing
  // when `limit` passes first (the work still finishes, its result is dropped). The
  // pool's thread wakes us through a timer of the I/O thread, so no coroutine frame ever
  // moves between threads.
  template <typename F>
  auto run_on(asio::thread_pool& pool, F f, asio::steady_timer::duration limit)
      -> awaitable<std::optional<decltype(f())>> {
    using R = decltype(f());
    auto result = std::make_shared<std::optional<R>>();
    auto done = std::make_shared<asio::steady_timer>(io, limit);
    asio::post(pool, [this, f = std::move(f), result, done]() mutable {
      *result = f();
      asio::post(io, [done] { done->cancel(); });
    });
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(use_awaitable, ec));
    if (!*result) co_return std::nullopt;
    co_return std::move(*result);
  }
  static constexpr asio::steady_timer::duration kNoLimit = std::chrono::hours(24 * 365);

  // Runs `f(store)` on the custody thread (one custody step at a time).
  template <typename F>
  auto custody(F f) -> awaitable<decltype(f(*store))> {
    BoardStore* s = store.get();
    // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
    auto job = [s, f = std::move(f)]() mutable { return f(*s); };
    auto out = co_await run_on(custody_pool, std::move(job), kNoLimit);
    co_return std::move(*out);
  }
  template <typename F>
  auto blocking(F f) -> awaitable<decltype(f())> {
    auto out = co_await run_on(blocking_pool, std::move(f), kNoLimit);
    co_return std::move(*out);
  }

  void advance_signal() { ++signal_version; }

  awaitable<void> lock_delivery_owner() {
    while (delivery_owner_held) {
      auto waiter = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      delivery_owner_waiters.push_back(waiter);
      boost::system::error_code ec;
      co_await waiter->async_wait(asio::redirect_error(use_awaitable, ec));
    }
    delivery_owner_held = true;
  }
  void unlock_delivery_owner() {
    delivery_owner_held = false;
    for (auto& w : delivery_owner_waiters) w->cancel();
    delivery_owner_waiters.clear();
  }

  base::Result<void> require_adopted_custody() const {
    if (status.custodyState == "adopted") return {};
    return board_failure("Validated adopted board custody required");
  }

  // The connector slot is empty until a cloud connector runs: no live binding.
  ConnectorBinding connector_binding() const { return ConnectorBinding{}; }

  base::Result<Value> build_status(std::string_view type, const std::optional<base::Uuid>& request_id) const {
    return build_status_answer(status, connector_binding(), type, request_id, started_at_ms,
                               base::time::now_epoch_ms());
  }

  awaitable<base::Result<Value>> build_status_with_metrics(std::string_view type,
                                                           std::optional<base::Uuid> request_id) {
    BoardStore* s = store.get();
    auto metrics = co_await run_on(custody_pool, [s] { return collect_custody_metrics(s->db); }, 2s);
    if (!metrics)
      co_return board_failure(board_operation_failure_json("board_status", "board_metrics_timeout", "transport",
                                                           "Board custody metrics timed out after 2 seconds"));
    auto& collected = *metrics;
    if (!collected) co_return collected.error();
    auto answer = build_status(type, request_id);
    if (!answer) co_return answer.error();
    merge_custody_metrics(*answer, *collected);
    co_return std::move(*answer);
  }

  // The durable and live halves of a failure that blocks the board.
  awaitable<base::Result<Failure>> record_root_failure(const std::string& operation, const std::string& error_text) {
    Failure f = parse_cli_failure_or_untyped(operation, error_text);
    if (f.code == "custody_busy") {
      auto job = [operation, error_text](BoardStore& s) -> base::Result<void> {
        auto id = record_transport_failure(s.db, operation, error_text);
        if (!id) return id.error();
        return {};
      };
      auto r = co_await custody(std::move(job));
      if (!r) co_return r.error();
      co_return f;
    }
    if (f.code == "custody_integrity") {
      status.custodyState = "invalid";
      status.applyReady = false;
      status.connectionId.reset();
      status.connectionExpiresAt.reset();
      status.error = f;
    }
    const std::string json = failure_to_json_string(f);
    auto job = [operation, error_text, json](BoardStore& s) {
      return record_root_failure_row(s.db, operation, error_text, json);
    };
    auto r = co_await custody(std::move(job));
    if (!r) co_return r.error();
    status.error = f;
    status.applyReady = false;
    status.connectionId.reset();
    status.connectionExpiresAt.reset();
    status.transportState = "disconnected";
    status.authorizationState = f.class_ == "transport" ? "unverified" : "blocked";
    status.remoteBindingState = "unverified";
    advance_signal();
    co_return f;
  }

  // Takes delivery away from the current connector: the policy version moves on and the
  // status loses its connection.
  void fence_delivery_for_maintenance() {
    ++policy_version;
    status.applyReady = false;
    status.connectionId.reset();
    status.connectionExpiresAt.reset();
    if (status.transportState == "live") status.transportState = "disconnected";
  }

  awaitable<void> accept_loop();
  awaitable<void> serve_connection(std::shared_ptr<Socket> socket);
};

namespace {

// The state of one connection, owned by its task.
struct Connection {
  std::shared_ptr<Socket> socket;
  std::shared_ptr<FrameChannel> frames;
  ucred peer{};
  std::optional<base::Uuid> request_id;
  bool owner_cli = false;
  std::optional<ProducerState> producer;
  std::optional<records::board::Hello> kept_hello;
};

awaitable<void> read_frames(std::shared_ptr<Socket> socket, std::shared_ptr<FrameChannel> frames) {
  FrameAssembler lines(kMaxFrameBytes);
  std::vector<char> buffer(8192);
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    std::vector<FrameItem> items;
    bool end = false;
    if (ec == asio::error::eof) {
      if (auto e = lines.finish()) items.emplace_back(*e);
      end = true;
    } else if (ec) {
      if (ec != asio::error::operation_aborted) items.emplace_back(FrameError{FrameError::Kind::read_error, ec.message()});
      end = true;
    } else {
      items = lines.feed(std::string_view(buffer.data(), n));
      end = lines.failed();
    }
    for (auto& item : items) {
      boost::system::error_code send_ec;
      co_await frames->async_send(boost::system::error_code{}, std::move(item),
                                  asio::redirect_error(use_awaitable, send_ec));
      if (send_ec) end = true;  // the handler went away
    }
    if (end) break;
  }
  frames->close();
}

// A deadline for one wait: when it passes before done() is called, `on_expiry` runs.
// Kept in a shared state so that a late timer callback never touches a later wait.
class WaitDeadline {
 public:
  template <typename OnExpiry>
  WaitDeadline(asio::io_context& io, asio::steady_timer::duration limit, OnExpiry on_expiry)
      : state_(std::make_shared<State>(io, limit)) {
    state_->timer.async_wait([state = state_, on_expiry](boost::system::error_code ec) {
      if (ec || state->done) return;
      state->expired = true;
      on_expiry();
    });
  }
  ~WaitDeadline() { done(); }
  void done() {
    state_->done = true;
    state_->timer.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(asio::io_context& io, asio::steady_timer::duration limit) : timer(io, limit) {}
    asio::steady_timer timer;
    bool done = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

// Writes one frame within 5 seconds; nothing is retried.
awaitable<Ending> write_frame(asio::io_context& io, Connection& c, const Value& frame) {
  auto text = encode_board_frame(frame);
  if (!text) co_return text.error().message;
  WaitDeadline deadline(io, 5s, [socket = c.socket] {
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
  boost::system::error_code ec;
  co_await asio::async_write(*c.socket, asio::buffer(*text), asio::redirect_error(use_awaitable, ec));
  deadline.done();
  if (deadline.expired())
    co_return board_operation_failure_json("unix_connection", "consumer_backpressure", "transport",
                                           "Board consumer backpressure timeout; reconnect for replay");
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

}  // namespace

// ---- the listener ----

awaitable<void> BoardService::Impl::accept_loop() {
  while (acceptor && acceptor->is_open()) {
    boost::system::error_code ec;
    Socket s = co_await acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped) co_return;
      continue;
    }
    auto socket = std::make_shared<Socket>(std::move(s));
    std::erase_if(sockets, [](const std::weak_ptr<Socket>& w) { return w.expired(); });
    sockets.push_back(socket);
    asio::co_spawn(io, serve_connection(socket), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log_line(std::string("Board connection task failed: ") + ex.what());
      }
    });
  }
}

// ---- one connection ----

namespace {

struct Session {
  BoardService::Impl& svc;
  Connection& c;

  awaitable<Ending> run();
  awaitable<Ending> handle_line(const std::string& line);
  awaitable<Ending> answer_status();
  awaitable<Ending> run_admin(const records::board::packet::BoardAdmin& p);
  awaitable<Ending> run_source(const records::board::packet::BoardSource& p);
  awaitable<Ending> admit_hello(const records::board::packet::BoardHello& p);
  awaitable<Ending> producer_packet(const ClientPacket& packet);
  awaitable<void> end_with_error(const std::string& error_text);
  awaitable<void> detach();
};

awaitable<Ending> Session::run() {
  while (true) {
    // Before a hello every wait is bounded by 5 seconds; after it, waits are unbounded.
    std::optional<WaitDeadline> deadline;
    if (!c.producer) deadline.emplace(svc.io, 5s, [frames = c.frames] { frames->cancel(); });
    boost::system::error_code ec;
    FrameItem item = co_await c.frames->async_receive(asio::redirect_error(use_awaitable, ec));
    if (deadline) {
      deadline->done();
      if (deadline->expired())
        co_return board_operation_failure_json("unix_connection", "board_hello_timeout", "transport",
                                               "Board hello timeout");
    }
    if (ec) co_return std::string("Frame reader stopped");
    if (auto* error = std::get_if<FrameError>(&item)) co_return frame_error_to_board_failure(*error);
    if (auto ending = co_await handle_line(std::get<std::string>(item))) co_return ending;
  }
}

awaitable<Ending> Session::handle_line(const std::string& line) {
  auto decoded = decode_client_packet(line);
  if (!decoded) co_return decoded.error().message;
  const ClientPacket& packet = *decoded;
  const std::string_view type = packet_type(packet);
  c.request_id = packet_request_id(packet);
  c.owner_cli = !c.producer && (type == "board_admin" || type == "board_source");
  if (packet_schema_version(packet) != kBoardSchemaVersion) co_return std::string("Unsupported board schema version");
  if (c.peer.uid != ::geteuid()) co_return std::string("Board IPC UID mismatch");
  using namespace records::board::packet;
  if (type == "board_status") co_return co_await answer_status();
  if (type == "board_admin") {
    if (c.producer) co_return std::string("Board admin requires a dedicated owner CLI connection");
    co_return co_await run_admin(std::get<BoardAdmin>(packet));
  }
  if (type == "board_source") {
    if (c.producer) co_return std::string("Source handoff requires dedicated owner CLI connection");
    co_return co_await run_source(std::get<BoardSource>(packet));
  }
  if (type == "board_hello") {
    if (c.producer) co_return std::string("Duplicate hello");
    co_return co_await admit_hello(std::get<BoardHello>(packet));
  }
  if (auto r = svc.require_adopted_custody(); !r) co_return r.error().message;
  if (!c.producer) co_return std::string("board_hello required");
  co_return co_await producer_packet(packet);
}

awaitable<Ending> Session::answer_status() {
  auto answer = co_await svc.build_status_with_metrics("board_status", c.request_id);
  if (!answer) co_return answer.error().message;
  co_return co_await write_frame(svc.io, c, *answer);
}

awaitable<Ending> Session::run_admin(const records::board::packet::BoardAdmin& p) {
  const std::string& action = p.action;
  if (action == "maintenance") {
    if (svc.status.maintenance && svc.status.maintenance->is_object()) {
      const Value& m = *svc.status.maintenance;
      const bool terminal_failure =
          m["state"] == Value("failed") || m["phase"] == Value("terminal_persistence_failed");
      if (terminal_failure) {
        auto failure = records::decode_value<Failure>(m["error"]);
        if (!failure) co_return failure.error().message;
        Value details = Value::object();
        details.set("operationId", m["operationId"]);
        details.set("originalDetails", failure->details ? *failure->details : Value());
        details.set("operationError", m.find("operationError") ? m["operationError"] : Value());
        failure->details = std::move(details);
        co_return failure_to_json_string(*failure);
      }
    }
    auto answer = svc.build_status("board_status", c.request_id);
    if (!answer) co_return answer.error().message;
    co_return co_await write_frame(svc.io, c, *answer);
  }
  if (action == "compact") {
    // The compaction owner is not part of this engine yet: it cannot be admitted.
    co_return maintenance_error_to_failure_json(
        "Maintenance owner task stopped before admission: snapshot compaction is not available in this engine");
  }
  co_await svc.lock_delivery_owner();
  struct Release {
    BoardService::Impl& svc;
    ~Release() { svc.unlock_delivery_owner(); }
  } release{svc};
  if (auto r = svc.require_adopted_custody(); !r) co_return r.error().message;
  if (action != "suspend" && svc.status.maintenance && svc.status.maintenance->is_object() &&
      (*svc.status.maintenance)["state"] == Value("running"))
    co_return board_operation_failure_json("board_admin", "maintenance_policy_conflict", "configuration",
                                           "Maintenance owns delivery policy; poll maintenance or suspend to cancel");
  if (action != "enable" && action != "suspend" && action != "revalidate")
    co_return std::string("Unknown board admin action");
  svc.fence_delivery_for_maintenance();
  if (action == "enable" || action == "suspend") {
    const std::string delivery = action == "enable" ? "enabled" : "suspended";
    auto job = [delivery](BoardStore& s) -> base::Result<void> {
      if (auto u = s.db.exec("UPDATE board_root_state SET delivery=? WHERE singleton=1", delivery); !u)
        return board_failure(u.error().message);
      return {};
    };
    auto r = co_await svc.custody(std::move(job));
    if (!r) co_return r.error().message;
    svc.status.deliveryState = delivery;
  }
  svc.advance_signal();
  auto answer = co_await svc.build_status_with_metrics("board_status", c.request_id);
  if (!answer) co_return answer.error().message;
  co_return co_await write_frame(svc.io, c, *answer);
}

awaitable<Ending> Session::run_source(const records::board::packet::BoardSource& p) {
  if (auto r = svc.require_adopted_custody(); !r) co_return r.error().message;
  if (svc.leases.count(p.sessionId)) co_return std::string("Source handoff refused while producer lease exists");
  // Redeeming a legacy handoff receipt needs the legacy device custody, which this engine
  // does not keep.
  co_return std::string("Board custody task failed: source handoff is not available in this engine");
}

awaitable<Ending> Session::admit_hello(const records::board::packet::BoardHello& p) {
  records::board::Hello hello = p.hello;
  c.kept_hello = hello;
  if (auto refused = check_producer_capability(hello.buildId)) co_return failure_to_json_string(*refused);
  if (auto r = svc.require_adopted_custody(); !r) co_return r.error().message;
  if (c.peer.pid <= 0 || static_cast<std::uint32_t>(c.peer.pid) != hello.processPid)
    co_return std::string("Kernel board peer PID differs from hello");
  auto identity = co_await svc.custody([](BoardStore& s) { return read_board_identity(s.db); });
  if (!identity) co_return identity.error().message;
  if (!*identity || (*identity)->owner_id != hello.ownerId || (*identity)->board_id != hello.boardId.str() ||
      (*identity)->device_id != hello.deviceId.str())
    co_return std::string("Hello differs from locally validated adopted board identity");
  auto validate = [hello] { return validate_producer_source(hello); };
  if (auto r = co_await svc.blocking(std::move(validate)); !r) co_return r.error().message;
  auto measure = [hello] { return check_producer_identity(hello); };
  auto measured = co_await svc.blocking(std::move(measure));
  if (!measured) co_return measured.error().message;
  hello.sourceIdentity = *measured;
  c.kept_hello = hello;
  const base::Uuid lease = base::Uuid::v4();
  if (svc.leases.count(hello.sessionId))
    co_return board_operation_failure_json(
        "board_hello", "producer_lease_active", "transport",
        "Session has an active producer; no second writer; the previous stream is still detaching");
  svc.leases.emplace(hello.sessionId, lease);
  ProducerState producer;
  producer.hello = hello;
  producer.lease = lease;
  c.producer = std::move(producer);
  const Value ack = hello_ack_frame(*c.request_id);
  co_return co_await write_frame(svc.io, c, ack);
}

awaitable<Ending> Session::producer_packet(const ClientPacket& packet) {
  const records::board::Hello hello = c.producer->hello;
  auto measure = [hello] { return check_producer_identity(hello); };
  auto checked = co_await svc.blocking(std::move(measure));
  if (!checked) co_return checked.error().message;
  auto job = [state = *c.producer, packet](BoardStore& s) mutable {
    auto r = run_producer_packet(s, state, packet);
    return std::make_pair(std::move(state), std::move(r));
  };
  auto step = co_await svc.custody(std::move(job));
  c.producer = std::move(step.first);
  if (!step.second) co_return step.second.error().message;
  if (step.second->status_type) {
    auto answer = svc.build_status(*step.second->status_type, c.request_id);
    if (!answer) co_return answer.error().message;
    for (const auto& [key, value] : step.second->frame.as_object()) answer->set(key, value);
    co_return co_await write_frame(svc.io, c, *answer);
  }
  co_return co_await write_frame(svc.io, c, step.second->frame);
}

awaitable<void> Session::end_with_error(const std::string& error_text) {
  Failure failure = parse_cli_failure_or_untyped("unix_connection", error_text);
  const bool unexpected = is_unexpected_board_failure(failure);
  if (unexpected && (!c.owner_cli || failure.code == "custody_integrity")) {
    const std::string operation = "producer_cloud_operation";
    auto recorded = co_await svc.record_root_failure(operation, error_text);
    if (!recorded) log_line("Board operational failure persistence failed: " + recorded.error().message);
  }
  bool suppress_log = false;
  std::optional<std::string> refusal_entry;
  if (failure.code == "producer_upgrade_required" && c.kept_hello) {
    std::optional<std::uint32_t> pid;
    if (c.peer.pid > 0) pid = static_cast<std::uint32_t>(c.peer.pid);
    auto d = svc.refusals.record_refusal({pid, c.kept_hello->sessionId, c.kept_hello->buildId},
                                         std::chrono::system_clock::now());
    if (!d.journal) {
      suppress_log = true;
    } else {
      Value refusal = Value::object();
      refusal.set("pid", pid ? Value(static_cast<std::uint64_t>(*pid)) : Value());
      refusal.set("sessionId", c.kept_hello->sessionId);
      refusal.set("buildId", c.kept_hello->buildId);
      refusal.set("firstObservedAt",
                  Value(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      d.first_observed.time_since_epoch())
                                                      .count())));
      refusal.set("suppressedSinceLastJournal", Value(d.suppressed_since_last_journal));
      Value details = Value::object();
      details.set("refusal", std::move(refusal));
      failure.details = std::move(details);
      refusal_entry = failure_to_json_string(failure);
    }
  }
  if (!suppress_log && unexpected)
    log_line("Board connection " + request_id_debug(c.request_id) + ": " + humanize_board_failure(failure).message);
  const Value frame =
      c.owner_cli ? board_error_frame(failure, c.request_id) : humanized_board_error_frame(failure, c.request_id);
  (void)co_await write_frame(svc.io, c, frame);
  auto envelope = parse_cli_failure_envelope(error_text);
  if ((envelope && is_snapshot_maintenance_busy(*envelope)) || suppress_log) co_return;
  const std::string entry = refusal_entry ? *refusal_entry : error_text;
  auto job = [entry](BoardStore& s) -> base::Result<void> {
    auto id = record_transport_failure(s.db, "unix_connection", entry);
    if (!id) return id.error();
    return {};
  };
  auto journaled = co_await svc.custody(std::move(job));
  if (!journaled)
    log_line(std::string(refusal_entry ? "Board refusal journal write failed: " : "Board failure journal write failed: ") +
             journaled.error().message);
}

awaitable<void> Session::detach() {
  const std::string session_id = c.producer->hello.sessionId;
  const base::Uuid lease = c.producer->lease;
  while (true) {
    auto job = [session_id](BoardStore& s) { return mark_session_disconnected(s.db, session_id); };
    auto r = co_await svc.custody(std::move(job));
    if (r) {
      if (auto it = svc.leases.find(session_id); it != svc.leases.end() && it->second == lease) svc.leases.erase(it);
      co_return;
    }
    Failure f = parse_cli_failure_or_untyped("producer_detach", r.error().message);
    log_line("Board detach failed; exact producer remains fenced: {\"class\":\"" + f.class_ + "\",\"code\":\"" +
             f.code + "\"}");
    if (f.code != "custody_busy") co_return;  // the lease stays: the session is fenced until restart
    asio::steady_timer pause(svc.io, 1s);
    co_await pause.async_wait(use_awaitable);
  }
}

}  // namespace

awaitable<void> BoardService::Impl::serve_connection(std::shared_ptr<Socket> socket) {
  ++live_connections;
  struct Count {
    std::atomic<int>& n;
    ~Count() { --n; }
  } count{live_connections};
  Connection c;
  c.socket = socket;
  socklen_t len = sizeof c.peer;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &c.peer, &len) != 0) {
    if (errno != ENOTCONN) log_line(std::string("Board peer credentials: ") + std::strerror(errno));
    co_return;
  }
  c.frames = std::make_shared<FrameChannel>(io, 16);
  asio::co_spawn(io, read_frames(socket, c.frames), asio::detached);
  Session session{*this, c};
  Ending ending = co_await session.run();
  if (ending) co_await session.end_with_error(*ending);
  boost::system::error_code ignored;
  socket->shutdown(Socket::shutdown_both, ignored);
  socket->close(ignored);
  c.frames->close();
  if (c.producer) co_await session.detach();
}

// ---- start and stop ----

BoardService::BoardService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BoardService::~BoardService() { stop(); }

base::Result<std::unique_ptr<BoardService>> BoardService::start(const std::filesystem::path& board_dir) {
  auto impl = std::make_shared<Impl>();
  impl->board_dir = board_dir;
  auto store = open_board_store(board_dir);
  if (!store) return store.error();
  impl->store = std::make_unique<BoardStore>(std::move(*store));
  impl->status = impl->store->loaded_status;
  auto owned = ListenerOwner::bind(board_dir, impl->store->custody_lock);
  if (!owned) return owned.error();
  impl->owned = std::move(*owned);
  impl->acceptor.emplace(impl->io);
  boost::system::error_code ec;
  impl->acceptor->assign(asio::local::stream_protocol(), impl->owned.listener.get(), ec);
  if (ec) return board_failure("Board local listener failed before readiness: " + ec.message());
  // The acceptor owns the descriptor from now on.
  (void)impl->owned.listener.release();
  log_line("Private board listener " + impl->owned.socket_path.string() + " (connector fenced until adopted)");
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->io_thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<BoardService>(new BoardService(std::move(impl)));
}

const std::filesystem::path& BoardService::socket_path() const { return impl_->owned.socket_path; }

void BoardService::stop() {
  if (!impl_ || impl_->stopped) return;
  Impl* impl = impl_.get();
  // Close the listener and every connection, and let the connections finish their ending
  // (journal, detach) while the custody thread still runs.
  asio::post(impl->io, [impl] {
    impl->stopped = true;
    boost::system::error_code ignored;
    if (impl->acceptor) impl->acceptor->close(ignored);
    for (auto& weak : impl->sockets)
      if (auto s = weak.lock()) s->close(ignored);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (impl->live_connections > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  impl->io.stop();
  if (impl->io_thread.joinable()) impl->io_thread.join();
  impl->custody_pool.stop();
  impl->custody_pool.join();
  impl->blocking_pool.stop();
  impl->blocking_pool.join();
  impl->stopped = true;
}

base::Result<Value> BoardService::status_report() {
  std::promise<base::Result<Value>> done;
  auto future = done.get_future();
  asio::post(impl_->io, [impl = impl_.get(), &done] { done.set_value(impl->build_status("board_status", std::nullopt)); });
  return future.get();
}

}  // namespace brisel::board
