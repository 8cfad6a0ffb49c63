#include "engine/daemon/daemon.hpp"

#include "base/digest.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "engine/board/board_directory.hpp"
#include "engine/board/board_service.hpp"
#include "engine/board/failure_record.hpp"
#include "engine/daemon/daemon_client.hpp"
#include "engine/daemon/mesh_plane.hpp"
#include "engine/daemon/node_start.hpp"
#include "engine/daemon/service_set.hpp"
#include "engine/mesh/node_ticket.hpp"
#include "engine/mesh/framing.hpp"
#include "engine/mesh/loopback_secret.hpp"
#include "engine/records/memory_records.hpp"
#include "engine/records/writer.hpp"
#include "engine/store/grounding.hpp"
#include "engine/store/peer_session.hpp"
#include "engine/store/sleep.hpp"
#include "engine/store/store.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/store/white_space.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace brisel::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using records::MeshPacket;
using records::Value;
namespace fs = std::filesystem;

namespace {

constexpr size_t kOutboundCapacity = 64;
constexpr size_t kBroadcastCapacity = 512;
constexpr auto kFirstFrameDeadline = std::chrono::seconds(5);
constexpr auto kStatusPushPeriod = std::chrono::seconds(5);

void log_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// A wake-up that is not lost when it comes before the wait.
class Wake {
 public:
  explicit Wake(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// A lock over one event loop: waiters are resumed one at a time in arrival order.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  awaitable<void> lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    boost::system::error_code ec;
    co_await t->async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto t = waiters_.front();
    waiters_.pop_front();
    t->cancel();  // ownership passes to that waiter
  }

 private:
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

struct Session;

// The daemon's event broadcast: each subscriber has room for 512 undelivered events.
class Broadcast {
 public:
  void subscribe(const std::shared_ptr<Session>& s) { subs_.push_back(s); }
  size_t subscriber_count() {
    prune();
    return subs_.size();
  }
  void publish(const MeshPacket& packet);

 private:
  void prune() {
    std::erase_if(subs_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  }
  std::vector<std::weak_ptr<Session>> subs_;
};

// One local session's outgoing side: answers, broadcast events and packets that other
// parts of the daemon queue for it, written by one writer.
struct Session {
  explicit Session(asio::any_io_executor ex) : wake(ex) {}
  bool subscribed_local = false;
  std::deque<std::string> answers;
  std::deque<std::string> events;
  std::deque<std::string> outbound;
  bool lagged = false;
  bool outbound_closed = false;
  Wake wake;

  void deliver_event(const MeshPacket& packet) {
    const bool local_only = std::holds_alternative<records::HealthAnswer>(packet) ||
                            std::holds_alternative<records::packet::SessionInboxChanged>(packet);
    if (local_only && !subscribed_local) return;
    if (events.size() >= kBroadcastCapacity) {
      lagged = true;
    } else {
      events.push_back(mesh::mesh_packet_line(packet));
    }
    wake.notify();
  }
  // The sending end used by the registry's producers: false when full or closed.
  base::Result<void> try_send(const MeshPacket& packet) {
    if (outbound_closed) return base::Error{"CLOSED", "channel closed"};
    if (outbound.size() >= kOutboundCapacity) return base::Error{"FULL", "channel full"};
    outbound.push_back(mesh::mesh_packet_line(packet));
    wake.notify();
    return {};
  }
};

void Broadcast::publish(const MeshPacket& packet) {
  prune();
  for (auto& w : subs_)
    if (auto s = w.lock()) s->deliver_event(packet);
}

struct RegistryEntry {
  std::string device_id;
  std::weak_ptr<Session> session;
};

struct DaemonState {
  DaemonState(asio::io_context& io, DaemonOptions o) : io(io), options(std::move(o)), node_lock(io.get_executor()) {}

  asio::io_context& io;
  DaemonOptions options;
  std::optional<store::BriselStore> store;
  std::optional<fs::path> db_path;
  std::optional<fs::path> vault_dir;
  std::optional<std::string> secret;
  records::Process process;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool ready = false;
  Broadcast broadcast;
  std::map<std::string, RegistryEntry> registry;
  AsyncLock node_lock;
  std::unique_ptr<MeshPlane> node;
  std::optional<std::string> default_team_scope;
  std::mt19937 rng{std::random_device{}()};

  // The running board service (set by its service thread) or the failure that ended it;
  // the health answer reads them under the mutex, and the service is stopped only after
  // it has been taken out under the same mutex.
  std::mutex board_mutex;
  std::shared_ptr<board::BoardService> board;
  std::optional<board::Failure> board_failure;
};

// ---- health answer ----

// Called with board_mutex held.
Value fallback_board_status(const DaemonState& d) {
  Value v = Value::object();
  const bool local_or_sandboxed = d.process.local_memory_only || d.process.sandboxed_mesh_peer_digest.has_value();
  v.set("applyReady", false);
  v.set("authorizationState", "unverified");
  v.set("connectionExpiresAt", nullptr);
  v.set("connectionId", nullptr);
  v.set("connectorState", "fenced");
  v.set("custodyState", "uninitialized");
  v.set("deliveryState", "suspended");
  if (d.board_failure)
    v.set("error", board::failure_to_json(*d.board_failure));
  else
    v.set("error", nullptr);
  v.set("maintenance", nullptr);
  v.set("metricsState", "not_requested");
  v.set("remoteBindingState", "unverified");
  v.set("schemaVersion", 2);
  v.set("transportState", local_or_sandboxed ? "disconnected" : "connecting");
  v.set("type", "board_status");
  return v;
}

base::Result<records::HealthAnswer> build_health_answer(DaemonState& d) {
  records::HealthAnswer a;
  a.uptime_secs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - d.started).count());
  // Store work is synchronous on this loop, so the store is never held across a wait and
  // a probe never queues behind a long operation of another connection.
  auto& db = d.store->db();
  auto st = db.prepare("SELECT total FROM event_totals WHERE singleton=1");
  if (!st) return base::Error{"DATABASE", "Database error: " + st.error().message};
  auto row = st->step();
  if (!row) return base::Error{"DATABASE", "Database error: " + row.error().message};
  a.events_count = *row ? st->column_int64(0) : 0;
  std::optional<records::VectorTelemetry> vectors;
  if (auto t = store::telemetry(*d.store); t) {
    vectors = records::VectorTelemetry{t->space_id, t->memory_vectors, t->skill_vectors, t->topic_count,
                                       t->orphan_owned_rows, t->last_consolidation_at};
  } else {
    return base::Error{"DATABASE", t.error().message};
  }
  if (d.node) {
    a.node_id = d.node->node_id();
    a.ticket = d.node->ticket();
    a.direct_addresses = d.node->direct_addresses();
    auto peers = d.node->peers();
    std::sort(peers.begin(), peers.end(), [](const auto& x, const auto& y) {
      return std::tie(x.node_id, x.device_id) < std::tie(y.node_id, y.device_id);
    });
    a.connected_peers = peers.size();
    a.remote_peers = peers.size();
    a.peers = std::move(peers);
    a.mesh_authority = d.node->authority_health();
  } else {
    a.remote_peers = 0;
  }
  a.status = d.ready ? "ok" : "initializing";
  if (d.db_path) a.db_path = d.db_path->string();
  a.process = d.process;
  records::LocalMemory lm;
  lm.status = a.status;
  lm.listener = "ok";
  lm.db_path = a.db_path;
  if (d.vault_dir) lm.vault_dir = d.vault_dir->string();
  lm.vectors = vectors;
  a.local_memory = lm;
  {
    std::lock_guard lock(d.board_mutex);
    if (d.board) {
      if (auto status = d.board->status_report()) a.board = std::move(*status);
    }
    if (!a.board) a.board = fallback_board_status(d);
  }
  return a;
}

// ---- session operations ----

Value session_error(std::string_view code, std::string message) {
  Value inner = Value::object();
  inner.set("code", code);
  inner.set("message", std::move(message));
  inner.set("retryable", false);
  Value out = Value::object();
  out.set("error", std::move(inner));
  return out;
}

Value peer_offline_answer() {
  Value v = Value::object();
  v.set("peer_online", false);
  v.set("supported", true);
  return v;
}

std::optional<std::string> string_member(const Value& input, std::string_view name) {
  if (!input.is_object()) return std::nullopt;
  const Value* v = input.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

constexpr std::string_view kSessionInbox = "session_inbox.v1";

Value run_session_operation(DaemonState& d, const records::packet::SessionRequest& req) {
  if (req.op == "list") {
    // With a mesh node the connection asks the node (see session_reader); without one the
    // cached directories are what this device knows.
    auto cached = store::peer_session::cached_directory(d.store->db(), string_member(req.input, "device_id"),
                                                        string_member(req.input, "query"));
    if (auto* e = std::get_if<store::peer_session::Error>(&cached)) return session_error(e->code, e->message);
    return std::get<Value>(cached);
  }
  if (req.op == "check" || req.op == "flush") {
    if (!d.node) return peer_offline_answer();
    const auto target = string_member(req.input, "target_device_id");
    if (req.op == "flush" && !target) return session_error("INVALID_ARGUMENT", "target_device_id required");
    const std::string device = target.value_or("");
    if (!d.node->has_device(device)) return peer_offline_answer();
    if (d.node->devices_with_capability(device, std::string(kSessionInbox)).empty())
      return session_error("PEER_UNSUPPORTED", "peer " + device + " lacks " + std::string(kSessionInbox));
    if (req.op == "flush") {
      if (auto r = d.node->flush_custody(device); !r) return session_error(r.error().code, r.error().message);
    }
    Value v = Value::object();
    v.set("peer_online", true);
    v.set("supported", true);
    return v;
  }
  if (req.op == "memory.ground") {
    auto request = records::decode_value<records::GroundingRequest>(req.input);
    if (!request) return session_error("INVALID_ARGUMENT", "invalid ground input: " + request.error().message);
    store::GroundingRequest g;
    g.cwd = request->cwd;
    g.repo = request->repo;
    g.user = request->user;
    g.task = request->task;
    g.budget_chars = static_cast<int64_t>(request->budget_chars);
    g.local_only = request->local_only;
    auto r = store::build_grounding(*d.store, g, std::nullopt);
    if (!r) return session_error("GROUNDING_FAILED", r.error().message);
    records::GroundingResponse out{r->text,
                                   r->repo,
                                   r->user,
                                   r->space_id,
                                   static_cast<uint64_t>(r->project_admitted),
                                   static_cast<uint64_t>(r->project_total),
                                   static_cast<uint64_t>(r->user_admitted),
                                   static_cast<uint64_t>(r->user_total),
                                   static_cast<uint64_t>(r->global_admitted),
                                   static_cast<uint64_t>(r->global_total),
                                   static_cast<uint64_t>(r->topics_shown)};
    Value v = records::encode_value(out);
    if (v.is_object() && d.db_path) v.set("db_path", d.db_path->string());
    return v;
  }
  if (req.op == "memory.telemetry") {
    auto t = store::telemetry(*d.store);
    if (!t) return session_error("TELEMETRY_FAILED", t.error().message);
    return records::encode_value(records::VectorTelemetry{t->space_id, t->memory_vectors, t->skill_vectors,
                                                          t->topic_count, t->orphan_owned_rows,
                                                          t->last_consolidation_at});
  }
  return session_error("INVALID_ARGUMENT", "unknown local session operation");
}

// ---- one connection ----

struct ConnectionEnd {
  std::optional<std::string> failure;  // none: ended cleanly
  bool quiet = false;                  // the client went away (reset or broken pipe)
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(DaemonState& d, tcp::socket socket, std::string label, bool is_loopback)
      : d_(d), socket_(std::move(socket)), label_(std::move(label)), is_loopback_(is_loopback) {}

  awaitable<void> run() {
    auto self = shared_from_this();
    ConnectionEnd end = co_await handle();
    if (end.failure && !end.quiet) log_line("[briseld] TCP " + label_ + ": " + *end.failure);
    if (auto it = d_.registry.find(label_); it != d_.registry.end() && it->second.session.lock() == session_)
      d_.registry.erase(it);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  // Reads until a frame is whole; nullopt at a clean end of stream.
  awaitable<base::Result<std::optional<std::string>>> read_frame() {
    while (true) {
      auto r = reader_.next();
      if (r.kind == mesh::FrameResult::Kind::frame) co_return std::optional<std::string>(std::move(r.frame));
      if (r.kind == mesh::FrameResult::Kind::error) co_return base::Error{"FRAME", r.error->text()};
      boost::system::error_code ec;
      const size_t n = co_await socket_.async_read_some(asio::buffer(buf_), asio::redirect_error(use_awaitable, ec));
      if (ec == asio::error::eof) {
        if (auto e = reader_.finish()) co_return base::Error{"FRAME", e->text()};
        co_return std::optional<std::string>();
      }
      if (ec) co_return base::Error{"FRAME", mesh::FrameReadError{mesh::FrameReadError::Kind::read, ec.message()}.text()};
      reader_.feed(std::string_view(buf_.data(), n));
    }
  }

  awaitable<ConnectionEnd> write_line(const std::string& line) {
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      const bool quiet = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
      co_return ConnectionEnd{"Write error: " + ec.message(), quiet};
    }
    co_return ConnectionEnd{};
  }

  awaitable<ConnectionEnd> refuse(std::string text, std::string failure) {
    auto w = co_await write_line(mesh::mesh_packet_line(mesh::mesh_text_frame(std::move(text))));
    if (w.failure) co_return w;
    co_return ConnectionEnd{std::move(failure)};
  }

  awaitable<ConnectionEnd> handle() {
    if (!is_loopback_)
      co_return co_await refuse(
          "Remote TCP is disabled: this listener serves local clients only. Remote peers must use the "
          "authenticated mesh transport.",
          "Remote TCP denied");
    asio::steady_timer deadline(socket_.get_executor(), kFirstFrameDeadline);
    auto first = co_await (read_frame() || deadline.async_wait(use_awaitable));
    if (first.index() == 1) co_return ConnectionEnd{"Hello timeout"};
    auto& frame = std::get<0>(first);
    if (!frame) co_return ConnectionEnd{frame.error().message};
    if (!*frame) co_return ConnectionEnd{"EOF before Hello"};
    auto packet = mesh::decode_mesh_frame(**frame);
    if (!packet) co_return ConnectionEnd{packet.error().message};
    // The daemon always holds a secret; no first frame is served without it.
    const auto presented = mesh::extract_frame_secret(**frame);
    if (!d_.secret || !presented || !mesh::secrets_match(*presented, *d_.secret))
      co_return co_await refuse(mesh::loopback_secret_refusal(presented.has_value()),
                                "Loopback secret missing or wrong");
    if (std::holds_alternative<records::Unit>(*packet)) {
      co_await d_.node_lock.lock();
      auto answer = build_health_answer(d_);
      d_.node_lock.unlock();
      if (!answer) co_return ConnectionEnd{answer.error().message};
      co_return co_await write_line(mesh::mesh_packet_line(MeshPacket(std::move(*answer))));
    }
    if (auto* cp = std::get_if<records::packet::ConnectPeer>(&*packet))
      co_return co_await connect_peer(cp->target);
    if (auto* hello = std::get_if<records::packet::Hello>(&*packet)) {
      if (!store::trim_white_space(hello->device_id).empty()) co_return co_await session(*hello);
    }
    co_return co_await refuse("First packet must be Hello or Ping", "Hello required");
  }

  awaitable<ConnectionEnd> connect_peer(std::string target) {
    co_await d_.node_lock.lock();
    records::packet::ConnectResult result;
    if (!d_.node) {
      result.error = d_.process.local_memory_only
                         ? "Remote mesh is disabled in local-memory-only mode"
                         : "The mesh transport is dormant until Quenchet enrollment: this device has no device key "
                           "yet, so no mesh node runs.";
    } else {
      auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), asio::steady_timer::time_point::max());
      auto outcome = std::make_shared<std::optional<base::Result<std::string>>>();
      d_.node->dial(target, [timer, outcome](base::Result<std::string> r) {
        *outcome = std::move(r);
        timer->cancel();
      });
      boost::system::error_code ec;
      if (!*outcome) co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
      if (*outcome && **outcome) {
        result.success = true;
        result.node_id = ***outcome;
      } else {
        result.error = *outcome ? (*outcome)->error().message : std::string("dial abandoned");
      }
    }
    d_.node_lock.unlock();
    co_return co_await write_line(mesh::mesh_packet_line(MeshPacket(std::move(result))));
  }

  awaitable<ConnectionEnd> session(const records::packet::Hello& hello) {
    hello_device_id_ = hello.device_id;
    session_ = std::make_shared<Session>(socket_.get_executor());
    session_->subscribed_local =
        std::find(hello.subscribe.begin(), hello.subscribe.end(), "local") != hello.subscribe.end();
    if (auto it = d_.registry.find(label_); it != d_.registry.end())
      if (auto old = it->second.session.lock()) {
        old->outbound_closed = true;
        old->wake.notify();
      }
    d_.registry[label_] = RegistryEntry{hello_device_id_, session_};
    d_.broadcast.subscribe(session_);
    records::packet::AuthResult ok;
    ok.authenticated = true;
    if (auto w = co_await write_line(mesh::mesh_packet_line(MeshPacket(ok))); w.failure) co_return w;
    auto ended = co_await (session_reader() || session_writer());
    ConnectionEnd end = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
    // Answers the reader queued before it ended (a MessageResult with its error) still go out.
    while (!session_->answers.empty()) {
      auto line = std::move(session_->answers.front());
      session_->answers.pop_front();
      if (auto w = co_await write_line(line); w.failure) break;
    }
    co_return end;
  }

  void answer(const MeshPacket& packet) {
    session_->answers.push_back(mesh::mesh_packet_line(packet));
    session_->wake.notify();
  }

  awaitable<ConnectionEnd> session_reader() {
    while (true) {
      auto frame = co_await read_frame();
      if (!frame) co_return ConnectionEnd{frame.error().message};
      if (!*frame) co_return ConnectionEnd{};
      auto packet = mesh::decode_mesh_frame(**frame);
      if (!packet) co_return ConnectionEnd{packet.error().message};
      if (auto* req = std::get_if<records::packet::SessionRequest>(&*packet)) {
        if (req->op == "list" && d_.node) {
          // The node answers once the live peers' directories are in (at most 5 s); the
          // session goes on reading meanwhile and the answer joins the queue when ready.
          d_.node->list_sessions(string_member(req->input, "device_id"), string_member(req->input, "query"),
                                 [session = session_, id = req->id](base::Result<Value> r) {
                                   records::packet::SessionResult res;
                                   res.id = id;
                                   res.result = r ? std::move(*r) : session_error(r.error().code, r.error().message);
                                   session->answers.push_back(mesh::mesh_packet_line(MeshPacket(std::move(res))));
                                   session->wake.notify();
                                 });
          continue;
        }
        records::packet::SessionResult res;
        res.id = req->id;
        res.result = run_session_operation(d_, *req);
        answer(MeshPacket(std::move(res)));
      } else if (auto* msg = std::get_if<records::TeamMessage>(&*packet)) {
        if (auto end = on_message(*msg)) co_return *end;
      } else if (std::holds_alternative<records::Unit>(*packet)) {
        // A Ping inside a session is ignored.
      } else {
        co_return ConnectionEnd{"Unsupported local packet"};
      }
    }
  }

  std::optional<ConnectionEnd> on_message(const records::TeamMessage& msg) {
    if (msg.sender != hello_device_id_) return ConnectionEnd{"Message sender differs from Hello"};
    records::packet::MessageResult res;
    res.id = msg.id;
    std::optional<std::string> requested = msg.scope.empty() ? d_.default_team_scope : std::optional(msg.scope);
    auto scope = d_.store->team_scope(requested);
    base::Result<int64_t> stored = scope ? d_.store->send_team_message(*scope, msg.channel, hello_device_id_,
                                                                        msg.content, label_)
                                         : base::Result<int64_t>(scope.error());
    if (!stored) {
      const std::string& text = stored.error().message;
      res.error = text;
      answer(MeshPacket(res));
      const bool rejection = scope && (text.rfind("Team channel names", 0) == 0 || text.rfind("Team message is", 0) == 0);
      if (rejection) return std::nullopt;
      return ConnectionEnd{"Message persistence failed: " + text};
    }
    res.stored_id = *stored;
    res.scope = *scope;
    answer(MeshPacket(res));
    records::TeamMessage event = msg;
    event.scope = *scope;
    if (d_.broadcast.subscriber_count() > 0) d_.broadcast.publish(MeshPacket(event));
    if (d_.node) d_.node->forward_message(event);
    return std::nullopt;
  }

  awaitable<ConnectionEnd> session_writer() {
    auto& s = *session_;
    while (true) {
      if (s.lagged) co_return ConnectionEnd{"Mesh subscriber lost stream; reconnect: subscriber fell behind"};
      // Serve the three sources from a random start, so none is starved.
      std::deque<std::string>* queues[3] = {&s.answers, &s.events, &s.outbound};
      const size_t start = d_.rng() % 3;
      std::deque<std::string>* chosen = nullptr;
      for (size_t k = 0; k < 3 && chosen == nullptr; ++k)
        if (!queues[(start + k) % 3]->empty()) chosen = queues[(start + k) % 3];
      if (chosen == nullptr) {
        if (s.outbound_closed) co_return ConnectionEnd{"Peer writer closed"};
        co_await s.wake.wait();
        continue;
      }
      std::string line = std::move(chosen->front());
      chosen->pop_front();
      if (auto w = co_await write_line(line); w.failure) co_return w;
    }
  }

  DaemonState& d_;
  tcp::socket socket_;
  std::string label_;
  bool is_loopback_;
  mesh::FrameReader reader_;
  std::array<char, 8192> buf_{};
  std::string hello_device_id_;
  std::shared_ptr<Session> session_;
};

// ---- listener, status push, signals ----

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool is_loopback_peer(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

void spawn_logged(asio::io_context& io, awaitable<void> task, std::string what) {
  asio::co_spawn(io, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log_line("[briseld] " + what + " failed: " + ex.what());
    }
  });
}

awaitable<void> accept_loop(DaemonState& d, tcp::acceptor& acceptor) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log_line("[briseld] accept failed: " + ec.message());
      continue;
    }
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) continue;
    auto conn = std::make_shared<Connection>(d, std::move(socket), endpoint_text(peer), is_loopback_peer(peer.address()));
    spawn_logged(d.io, conn->run(), "connection");
  }
}

// Pushes the health answer to local subscribers when it changes (timings removed).
awaitable<void> push_local_status(DaemonState& d) {
  asio::steady_timer timer(d.io);
  std::optional<Value> fingerprint;
  std::optional<std::string> last_failure;
  while (true) {
    if (d.broadcast.subscriber_count() == 0) {
      fingerprint.reset();
    } else {
      co_await d.node_lock.lock();
      auto answer = build_health_answer(d);
      d.node_lock.unlock();
      if (!answer) {
        if (last_failure != answer.error().message) {
          log_line("[briseld] Local status push failed: " + answer.error().message);
          last_failure = answer.error().message;
        }
      } else {
        last_failure.reset();
        Value v = records::encode_value(*answer);
        auto& obj = v.as_object();
        std::erase_if(obj, [](const Value::Member& m) { return m.first == "uptime_secs" || m.first == "events_count"; });
        for (auto& m : obj)
          if (m.first == "peers" && m.second.is_array())
            for (auto& p : m.second.as_array())
              if (p.is_object())
                std::erase_if(p.as_object(), [](const Value::Member& pm) { return pm.first == "connected_secs"; });
        if (fingerprint != v) {
          fingerprint = std::move(v);
          d.broadcast.publish(MeshPacket(std::move(*answer)));
        }
      }
    }
    timer.expires_after(kStatusPushPeriod);
    co_await timer.async_wait(use_awaitable);
  }
}

// The kernel's boot time ("btime" of /proc/stat), in seconds since the epoch.
std::optional<int64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word)
    if (word == "btime") {
      int64_t t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
  return std::nullopt;
}

records::Process build_process_record(const DaemonOptions& o, const std::optional<std::string>& sandbox_digest) {
  records::Process p;
  p.pid = static_cast<uint32_t>(::getpid());
  p.started_at = base::time::iso8601_s(base::time::now());
  if (auto stat = base::proc::read_stat(::getpid())) {
    if (auto boot = boot_time_seconds())
      p.kernel_started_at = base::time::iso8601_s(base::time::from_epoch_ms(
          *boot * 1000 + static_cast<int64_t>(stat->start_ticks * 1000 / base::proc::ticks_per_second())));
  }
  p.local_memory_only = o.local_memory_only;
  p.sandboxed_mesh_peer_digest = sandbox_digest;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  p.executable_path = ec ? std::string() : exe.string();
  if (auto digest = base::digest::sha256_file(exe); digest) p.executable_digest = *digest;
  return p;
}

// BRISEL_DEVICE, else USER, else "local-surface".
std::string device_name() {
  for (const char* name : {"BRISEL_DEVICE", "USER"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  return "local-surface";
}

// The board service: opens the custody, owns the board socket and serves it until the
// daemon stops. Its end is reported by the supervisor; local memory stays available.
base::Result<void> run_board_service(DaemonState& d, std::stop_token stop) {
  auto started = board::BoardService::start(board::engine_board_directory());
  if (!started) return base::Error{"BOARD", "Board initialization task failed: " + started.error().message};
  std::shared_ptr<board::BoardService> service(std::move(*started));
  {
    std::lock_guard lock(d.board_mutex);
    d.board = service;
    d.board_failure.reset();
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  {
    std::lock_guard board_lock(d.board_mutex);
    d.board.reset();
  }
  service->stop();
  return {};
}

// A board service that threw is recorded as the board's failure, which the health answer
// then reports.
void record_board_task_failure(DaemonState& d, const std::string& text) {
  std::lock_guard lock(d.board_mutex);
  d.board.reset();
  d.board_failure = board::new_board_operation_failure("board_service", "board_actor_stopped", "integrity", text);
}

std::string mode_text(const DaemonOptions& o) {
  if (o.local_memory_only) return "local-memory-only daemon (mesh, board and maintenance disabled)";
  if (o.sandboxed_mesh) return "sandboxed mesh daemon (board and maintenance disabled)";
  return "P2P mesh daemon";
}

}  // namespace

base::Result<void> handle_daemon_cmd(store::BriselStore opened, const DaemonOptions& options) {
  using base::Error;
  const std::optional<std::string> store_path =
      opened.path() ? std::optional<std::string>(opened.path()->string()) : std::nullopt;
  if (options.health) {
    // The probe goes to the options' own address: BRISEL_BIND is not consulted here.
    auto report = probe_daemon_health(options.bind, store_path);
    if (auto* e = std::get_if<DaemonError>(&report)) {
      log_line("[brisel] Health probe failed: " + e->message);
      return Error{e->code, e->message};
    }
    const std::string text = health_report_text(std::get<records::DaemonHealthReport>(report));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }

  const std::string address = listen_address(options);
  std::optional<std::string> sandbox_digest;
  if (options.sandboxed_mesh) {
    if (!options.peer) return Error{"INVALID_INPUT", "Sandboxed mesh requires an explicit peer"};
    if (!mesh::parse_mesh_endpoint_target(*options.peer))
      return Error{"INVALID_INPUT", "Invalid explicit peer for sandboxed mesh"};
    sandbox_digest = base::digest::sha256(store::trim_white_space(*options.peer));
  }
  std::printf("[briseld] Starting %s on %s\n", mode_text(options).c_str(), address.c_str());
  std::fflush(stdout);
  if (auto r = store::configure_sleep_device(opened, device_name()); !r) return r.error();
  std::optional<std::string> default_scope;
  if (options.team_scope && !options.team_scope->empty()) {
    auto parsed = store::parse_team_scope(*options.team_scope);
    if (!parsed) return parsed.error();
    default_scope = *parsed;
  }

  // Keys meant for this process never reach a child it starts.
  ::unsetenv("BRISEL_ZUDU_KEY");
  ::unsetenv("BRISEL_KEY");
  asio::io_context io;
  DaemonState d(io, options);
  d.default_team_scope = default_scope;
  d.process = build_process_record(options, sandbox_digest);

  // The listener is bound before the secret is written, so a daemon that cannot have the
  // port leaves the running one's secret alone.
  auto bind = parse_loopback_bind(address);
  if (!bind) return bind.error();
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(bind->host, ec), bind->port);
  tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"LISTENER", "Loopback listener at " + address + ": " + ec.message()};
  const std::string bound = endpoint_text(acceptor.local_endpoint());

  d.store.emplace(std::move(opened));
  if (d.store->path()) d.db_path = fs::absolute(*d.store->path());
  d.vault_dir = d.store->vault();
  // A store without a file still gets a secret, where a client without --db looks for it,
  // so the loopback plane never runs open.
  const fs::path secret_beside = d.db_path ? *d.db_path : store::BriselStore::default_db_path();
  auto secret = mesh::write_loopback_secret(secret_beside);
  if (!secret) return Error{"IO", "Cannot write the loopback secret: " + secret.error().message};
  d.secret = *secret;

  if (!options.local_memory_only) {
    MeshStartContext ctx;
    ctx.io = &io;
    ctx.store = &*d.store;
    ctx.options = &options;
    ctx.on_event = [&d](const MeshPacket& p) { d.broadcast.publish(p); };
    d.node = start_mesh_plane(ctx);
  }

  // Named services: each runs on its own and its end is only reported; the loopback plane
  // keeps serving local memory whatever happens to them.
  ServiceSet services([&d](const ServiceEnd& end) {
    if (end.task_failure && end.name == "board_service") record_board_task_failure(d, *end.task_failure);
    const std::string line = service_end_line(end);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  if (!options.local_memory_only && !options.sandboxed_mesh)
    services.start("board_service", [&d](std::stop_token stop) { return run_board_service(d, stop); });

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& sig_ec, int) {
    if (sig_ec) return;
    acceptor.close();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          co_await d.node_lock.lock();
          if (d.node) {
            asio::steady_timer closed(io, asio::steady_timer::time_point::max());
            bool done = false;
            d.node->close([&] {
              done = true;
              closed.cancel();
            });
            boost::system::error_code wait_ec;
            if (!done) co_await closed.async_wait(asio::redirect_error(use_awaitable, wait_ec));
          }
          io.stop();
        },
        asio::detached);
  });
  std::printf("{\"address\":\"%s\",\"pid\":%d,\"ready\":true}\n", bound.c_str(), static_cast<int>(::getpid()));
  std::fflush(stdout);
  d.ready = true;

  spawn_logged(io, accept_loop(d, acceptor), "listener");
  spawn_logged(io, push_local_status(d), "status push");
  ::signal(SIGPIPE, SIG_IGN);
  io.run();
  services.stop_all();
  return {};
}

}  // namespace brisel::daemon
