#include "engine/daemon/daemon_client.hpp"

#include "engine/daemon/daemon_options.hpp"
#include "engine/mesh/loopback_secret.hpp"
#include "base/uuid.hpp"
#include "engine/store/store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace brisel::daemon {

using Clock = std::chrono::steady_clock;
using records::MeshPacket;
using records::Value;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kHelloLimit = std::chrono::seconds(5);

int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

DaemonError fail(std::string code, std::string message, const std::string& address, bool established) {
  return DaemonError{std::move(code), std::move(message), address, established};
}

// The canonical path; for a missing file the canonical parent joined with its name.
std::string normalised_path(const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path c = fs::canonical(text, ec);
  if (!ec) return c.string();
  const fs::path p(text);
  fs::path parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (!ec) return (parent / p.filename()).string();
  return text;
}

std::string packet_text(const MeshPacket& p) { return records::encode_text(p); }

bool is_loopback_address(const sockaddr* a) {
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
  return false;
}

}  // namespace

std::string DaemonError::state() const {
  if (code == "authorization") return "blocked";
  if (code == "identity" || code == "db_mismatch" || code == "unhealthy") return "fault";
  return "unknown";
}

Value DaemonError::to_json(std::string_view operation) const {
  Value v = Value::object();
  v.set("address", address);
  v.set("code", code);
  v.set("connectionEstablished", connection_established);
  v.set("message", message);
  v.set("operation", operation);
  v.set("schemaVersion", 1);
  v.set("state", state());
  v.set("type", "brisel_operation_error");
  return v;
}

DaemonConnection::DaemonConnection(DaemonConnection&& o) noexcept
    : fd_(o.fd_), address_(std::move(o.address_)), reader_(std::move(o.reader_)) {
  o.fd_ = -1;
}

DaemonConnection::~DaemonConnection() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> DaemonConnection::write_line(const std::string& line, std::optional<Clock::time_point> deadline) {
  size_t off = 0;
  while (off < line.size()) {
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return base::Error{"timeout", "timed out"};
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error{"write", std::strerror(errno)};
    }
    const ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error{"write", std::strerror(errno)};
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<std::optional<std::string>> DaemonConnection::read_frame(std::optional<Clock::time_point> deadline) {
  char buf[8192];
  while (true) {
    auto r = reader_.next();
    if (r.kind == mesh::FrameResult::Kind::frame) return std::optional<std::string>(std::move(r.frame));
    if (r.kind == mesh::FrameResult::Kind::error) return base::Error{"protocol", r.error->text()};
    pollfd p{fd_, POLLIN, 0};
    const int pr = ::poll(&p, 1, remaining_ms(deadline));
    if (pr == 0) return base::Error{"timeout", "timed out"};
    if (pr < 0) {
      if (errno == EINTR) continue;
      return base::Error{"read", mesh::FrameReadError{mesh::FrameReadError::Kind::read, std::strerror(errno)}.text()};
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      if (auto e = reader_.finish()) return base::Error{"protocol", e->text()};
      return std::optional<std::string>();
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error{"read", mesh::FrameReadError{mesh::FrameReadError::Kind::read, std::strerror(errno)}.text()};
    }
    reader_.feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

DaemonResult<DaemonConnection> connect_daemon_tcp(const std::string& address, std::chrono::milliseconds limit) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return fail("transport", "Could not connect to daemon at " + address + ": invalid socket address", address, false);
  std::string host = address.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return fail("transport", "Could not connect to daemon at " + address + ": " + ::gai_strerror(rc), address, false);
  if (!is_loopback_address(res->ai_addr)) {
    ::freeaddrinfo(res);
    return fail("transport",
                "Could not connect to daemon at " + address +
                    ": the daemon is reached on a loopback address only (127.0.0.0/8 or ::1)",
                address, false);
  }
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail("transport", "Could not connect to daemon at " + address + ": " + std::strerror(errno), address, false);
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (pr == 0) {
      ::close(fd);
      return fail("connection_timeout", "Connection to daemon at " + address + " timed out", address, false);
    }
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) {
    ::close(fd);
    const std::string code = err == ECONNREFUSED ? "connection_refused" : err == ETIMEDOUT ? "connection_timeout" : "transport";
    return fail(code, "Could not connect to daemon at " + address + ": " + std::strerror(err), address, false);
  }
  return DaemonConnection(fd, address);
}

std::string health_report_text(const records::DaemonHealthReport& report) {
  std::string out = "[briseld] Healthy: " + report.address + " (uptime: " + std::to_string(report.uptime_secs) +
                    "s, peers: " + std::to_string(report.connected_peers) +
                    ", events: " + std::to_string(report.events_count) + ")\n";
  if (report.db_path) out += "  Database: " + *report.db_path + "\n";
  return out;
}

std::string default_daemon_address() {
  if (const char* env = std::getenv("BRISEL_BIND"); env != nullptr && *env != '\0') return env;
  return std::string(kDefaultBind);
}

std::string client_db_path(const std::optional<std::string>& db) {
  if (db) return *db;
  return store::BriselStore::default_db_path().string();
}

DaemonResult<records::DaemonHealthReport> probe_daemon_health(const std::string& address,
                                                              const std::optional<std::string>& db_path) {
  auto connected = connect_daemon_tcp(address, kProbeLimit);
  if (auto* e = std::get_if<DaemonError>(&connected)) return *e;
  auto& conn = std::get<DaemonConnection>(connected);
  const auto secret = mesh::read_loopback_secret(client_db_path(db_path));
  if (auto w = conn.write_line(mesh::encode_ipc_frame(MeshPacket(records::MeshPacket::Ping{}), secret),
                               Clock::now() + kProbeLimit);
      !w) {
    if (w.error().code == "timeout") return fail("write", "Timed out sending Ping", address, true);
    return fail("write", "Failed to send Ping: " + w.error().message, address, true);
  }
  auto line = conn.read_frame(Clock::now() + kProbeLimit);
  if (!line) {
    if (line.error().code == "timeout")
      return fail("response_timeout", "Timed out waiting for Pong from daemon at " + address, address, true);
    return fail(line.error().code, "Error reading response from " + address + ": " + line.error().message, address,
                true);
  }
  if (!*line) return fail("response_closed", "Daemon at " + address + " closed connection without response", address, true);
  auto packet = mesh::decode_mesh_frame(**line);
  if (!packet) return fail("protocol", "Invalid Pong packet: " + packet.error().message, address, true);
  auto* pong = std::get_if<records::HealthAnswer>(&*packet);
  if (pong == nullptr) return fail("protocol", "Unexpected response from daemon: " + packet_text(*packet), address, true);
  if (!pong->process) return fail("identity", "Native startup process identity absent in Pong", address, true);
  if (!pong->local_memory) return fail("protocol", "Native local memory health absent in Pong", address, true);
  if (!pong->board || pong->board->is_null())
    return fail("protocol", "Native board capability status absent in Pong", address, true);
  if (pong->local_memory->status != "ok" || pong->local_memory->listener != "ok")
    return fail("unhealthy",
                "Native local memory/listener not ready: status=" + pong->local_memory->status +
                    ", listener=" + pong->local_memory->listener,
                address, true);
  if (pong->status != "ok") return fail("unhealthy", "Daemon reported unhealthy status: " + pong->status, address, true);
  if (db_path) {
    if (!pong->db_path) return fail("protocol", "Native daemon database path absent in Pong", address, true);
    if (!pong->local_memory->db_path)
      return fail("protocol", "Native local memory database path absent in Pong", address, true);
    const std::string want = normalised_path(*db_path);
    if (normalised_path(*pong->db_path) != want || normalised_path(*pong->local_memory->db_path) != want)
      return fail("db_mismatch",
                  "Daemon database mismatch: expected " + *db_path + ", daemon running on " + *pong->db_path +
                      ", local memory on " + *pong->local_memory->db_path,
                  address, true);
  }
  records::DaemonHealthReport r;
  r.status = pong->status;
  r.address = address;
  r.uptime_secs = pong->uptime_secs;
  r.connected_peers = pong->connected_peers;
  r.remote_peers = pong->remote_peers;
  r.peers = pong->peers;
  r.events_count = pong->events_count;
  r.db_path = pong->db_path;
  r.node_id = pong->node_id;
  r.ticket = pong->ticket;
  r.relay_urls = pong->relay_urls;
  r.direct_addresses = pong->direct_addresses;
  r.process = *pong->process;
  r.local_memory = *pong->local_memory;
  r.board = *pong->board;
  r.shared_skills = pong->shared_skills;
  r.mesh_authority = pong->mesh_authority;
  return r;
}

DaemonResult<DaemonConnection> connect_daemon_hello(const std::string& address, const std::string& device_id,
                                                    const std::optional<std::string>& db_path, bool local_events) {
  const auto deadline = Clock::now() + kHelloLimit;
  auto connected = connect_daemon_tcp(address, kHelloLimit);
  if (auto* e = std::get_if<DaemonError>(&connected)) return *e;
  auto& conn = std::get<DaemonConnection>(connected);
  records::packet::Hello hello;
  hello.device_id = device_id;
  hello.version = std::string(kDaemonVersion);
  if (local_events) hello.subscribe = {"local"};
  const auto secret = mesh::read_loopback_secret(client_db_path(db_path));
  if (auto w = conn.write_line(mesh::encode_ipc_frame(MeshPacket(hello), secret), deadline); !w) {
    if (w.error().code == "timeout") return fail("write", "Daemon Hello timed out while sending Hello", address, true);
    return fail("write", "Failed to send Hello: " + w.error().message, address, true);
  }
  auto line = conn.read_frame(deadline);
  if (!line) {
    if (line.error().code == "timeout") return fail("response_timeout", "Daemon Hello timed out", address, true);
    return fail(line.error().code, "Error reading authentication response: " + line.error().message, address, true);
  }
  if (!*line) return fail("response_closed", "Daemon closed before authentication", address, true);
  auto packet = mesh::decode_mesh_frame(**line);
  if (!packet) return fail("protocol", packet.error().message, address, true);
  auto* auth = std::get_if<records::packet::AuthResult>(&*packet);
  if (auth == nullptr) return fail("protocol", "Daemon authentication failed: " + packet_text(*packet), address, true);
  if (!auth->authenticated)
    return fail("authorization", "Daemon authentication failed: " + auth->error.value_or(""), address, true);
  return std::move(conn);
}

std::variant<Value, store::peer_session::Error> session_request(const std::string& address,
                                                                const std::optional<std::string>& db_path,
                                                                const std::string& op, const Value& input,
                                                                std::chrono::milliseconds limit) {
  using Error = store::peer_session::Error;
  const std::string id = base::Uuid::v4().str();
  auto connected = connect_daemon_hello(address, "session-cli", db_path, false);
  if (auto* e = std::get_if<DaemonError>(&connected)) return Error{"DAEMON_UNAVAILABLE", e->message};
  auto& conn = std::get<DaemonConnection>(connected);
  const auto deadline = Clock::now() + limit;
  const auto line = mesh::mesh_packet_line(MeshPacket(records::packet::SessionRequest{id, op, input}));
  if (auto w = conn.write_line(line, deadline); !w) {
    if (w.error().code == "timeout") return Error{"IPC_TIMEOUT", "deadline has elapsed"};
    return Error{"IPC_WRITE_FAILED", w.error().message};
  }
  while (true) {
    auto frame = conn.read_frame(deadline);
    if (!frame) {
      if (frame.error().code == "timeout") return Error{"IPC_TIMEOUT", "deadline has elapsed"};
      return Error{"IPC_READ_FAILED", frame.error().message};
    }
    if (!*frame) return Error{"IPC_CLOSED", "daemon closed before session response"};
    auto packet = mesh::decode_mesh_frame(**frame);
    if (!packet) return Error{"PROTOCOL_ERROR", packet.error().message};
    if (std::holds_alternative<records::TeamMessage>(*packet) ||
        std::holds_alternative<records::packet::CatalogChanged>(*packet))
      continue;
    auto* result = std::get_if<records::packet::SessionResult>(&*packet);
    if (result == nullptr || result->id != id) return Error{"PROTOCOL_ERROR", "unexpected daemon session response"};
    const Value* error = result->result.is_object() ? result->result.find("error") : nullptr;
    if (error == nullptr) return result->result;
    std::string code = "PEER_OPERATION_FAILED";
    std::string message = "peer operation failed";
    if (error->is_object()) {
      if (const Value* c = error->find("code"); c != nullptr && c->is_string() &&
                                                 (c->as_string() == "PEER_OFFLINE" || c->as_string() == "PEER_UNRESOLVED" ||
                                                  c->as_string() == "PEER_UNSUPPORTED"))
        code = c->as_string();
      if (const Value* m = error->find("message"); m != nullptr && m->is_string()) message = m->as_string();
    }
    return Error{code, message};
  }
}

}  // namespace brisel::daemon
