// The client side of the daemon's loopback plane, as brisel's verbs use it: a health
// probe (Ping, 2-second limits) and an authenticated session (Hello, one 5-second
// deadline), each over its own TCP connection. Blocking; one connection per call.
//
//   auto report = probe_daemon_health("127.0.0.1:4040", db_path);
//   auto conn = connect_daemon_hello(addr, "laptop", db_path, /*local_events=*/false);
//   conn->send(MeshPacket(message)); auto next = conn->read(std::nullopt);
#pragma once

#include "base/result.hpp"
#include "engine/mesh/framing.hpp"
#include "engine/records/mesh_records.hpp"
#include "engine/store/peer_session.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace brisel::daemon {

// A failed exchange with the daemon. `code` is one of connection_refused,
// connection_timeout, transport, write, response_timeout, response_closed, read,
// protocol, identity, db_mismatch, unhealthy, authorization.
struct DaemonError {
  std::string code;
  std::string message;
  std::string address;
  bool connection_established = false;
  // The failure object: {"address","code","connectionEstablished","message","operation",
  // "schemaVersion":1,"state","type":"brisel_operation_error"} in key order.
  records::Value to_json(std::string_view operation) const;
  std::string state() const;
};

template <typename T>
using DaemonResult = std::variant<T, DaemonError>;

class DaemonConnection {
 public:
  DaemonConnection(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  DaemonConnection(DaemonConnection&& o) noexcept;
  DaemonConnection& operator=(DaemonConnection&&) = delete;
  ~DaemonConnection();

  // Writes one frame (with the secret when given); false with the error text on failure.
  base::Result<void> write_line(const std::string& line, std::optional<std::chrono::steady_clock::time_point> deadline);
  // The next frame: its text, nullopt at a clean end of stream, or an error whose code is
  // "timeout", "read" (I/O) or "protocol" (framing).
  base::Result<std::optional<std::string>> read_frame(std::optional<std::chrono::steady_clock::time_point> deadline);
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
  mesh::FrameReader reader_;
};

// Connects within `limit`. The address must resolve to 127.0.0.0/8 or ::1: anything else
// is refused before a connection is tried, so the loopback secret never leaves the machine.
DaemonResult<DaemonConnection> connect_daemon_tcp(const std::string& address, std::chrono::milliseconds limit);

// Ping with the loopback secret of `db_path`'s directory; checks the answer (process
// identity, local memory and board present, ready, same database when a path is given).
DaemonResult<records::DaemonHealthReport> probe_daemon_health(const std::string& address,
                                                              const std::optional<std::string>& db_path);
// Hello as `device_id`, subscribing "local" when asked; the connection is positioned after
// the AuthResult line.
DaemonResult<DaemonConnection> connect_daemon_hello(const std::string& address, const std::string& device_id,
                                                    const std::optional<std::string>& db_path, bool local_events);

// One peer-session operation through the daemon: Hello as "session-cli", one
// SessionRequest, its SessionResult within `limit` (7 s). Errors: DAEMON_UNAVAILABLE,
// IPC_TIMEOUT, IPC_WRITE_FAILED, IPC_READ_FAILED, IPC_CLOSED, PROTOCOL_ERROR, and for a
// result holding an "error": PEER_OFFLINE, PEER_UNRESOLVED, PEER_UNSUPPORTED or
// PEER_OPERATION_FAILED. `db_path` only locates the loopback secret.
std::variant<records::Value, store::peer_session::Error> session_request(
    const std::string& address, const std::optional<std::string>& db_path, const std::string& op,
    const records::Value& input, std::chrono::milliseconds limit = std::chrono::seconds(7));

// "[briseld] Healthy: {address} (uptime: {}s, peers: {}, events: {})" and, when known,
// "  Database: {}", each line with its newline.
std::string health_report_text(const records::DaemonHealthReport& report);

// The daemon address of verbs without an --addr: BRISEL_BIND, else 127.0.0.1:4040.
std::string default_daemon_address();
// The database whose directory holds the loopback secret: --db, else the store's default.
std::string client_db_path(const std::optional<std::string>& db);

}  // namespace brisel::daemon
