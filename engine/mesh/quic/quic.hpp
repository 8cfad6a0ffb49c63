// The mesh's QUIC peer layer: QUIC v1 over one UDP socket (ngtcp2 with GnuTLS), where each
// node presents its Ed25519 node key as a TLS raw public key (RFC 7250) and proves it in the
// handshake, so a connection's peer node id is the key the peer proved. Bidirectional streams, application close with code and reason,
// idle timeout, a limit on incoming connections and the TLS exporter. Everything runs on
// the caller's io_context; callbacks are called there. The pre-1.0 ngtcp2 API stays in
// quic.cpp.
//
//   auto ep = Endpoint::bind(io, {.key = key, .alpns = {"/brisel/mesh/1"}});
//   ep->connect("127.0.0.1", port, peer_id, "/brisel/mesh/1", [](auto conn) { ... });
//   ep->on_incoming([](std::shared_ptr<Connection> c) { c->on_stream(...); });
#pragma once

#include "base/result.hpp"
#include "engine/mesh/node_key.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace brisel::mesh::quic {

class Stream {
 public:
  virtual ~Stream() = default;
  // Queues bytes; they are sent as flow control allows.
  virtual void write(std::string_view bytes) = 0;
  // Ends the sending side after the queued bytes.
  virtual void finish() = 0;
  // Received bytes, and then (once) the end of the peer's side with an empty chunk and
  // fin set. Bytes that arrived before the handler was set are delivered at once.
  virtual void on_data(std::function<void(std::string_view bytes, bool fin)> handler) = 0;
  virtual int64_t id() const = 0;
};

struct CloseInfo {
  uint64_t code = 0;
  std::string reason;
  bool by_application = false;  // an application close (ours or the peer's)
  bool idle = false;            // ended by the idle timeout
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The peer's node id (64 hex characters), proved in the handshake.
  virtual std::string peer_node_id() const = 0;
  virtual std::string alpn() const = 0;
  // The key exchange group of the TLS session ("X25519", "SECP256R1", ...).
  virtual std::string key_exchange() const = 0;
  // RFC 5705 keying material of the TLS session.
  virtual base::Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::string_view context,
                                                                   size_t length) const = 0;
  virtual std::string remote_address() const = 0;
  // A new bidirectional stream; error when the peer's stream limit is reached.
  virtual base::Result<std::shared_ptr<Stream>> open_stream() = 0;
  // Streams the peer opens.
  virtual void on_stream(std::function<void(std::shared_ptr<Stream>)> handler) = 0;
  // Called once when the connection ends, by either side or by the idle timeout.
  virtual void on_closed(std::function<void(const CloseInfo&)> handler) = 0;
  // Sends an application close with `code` and `reason` and ends the connection.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  virtual bool is_closed() const = 0;
};

struct EndpointConfig {
  NodeKey key;
  std::vector<std::string> alpns;      // offered and accepted, in order of preference
  std::string bind_host = "127.0.0.1";
  uint16_t bind_port = 0;              // 0: the system chooses
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  size_t max_incoming = 32;            // live incoming connections at once
};

class Endpoint {
 public:
  static base::Result<std::shared_ptr<Endpoint>> bind(boost::asio::io_context& io, EndpointConfig config);
  virtual ~Endpoint() = default;

  virtual std::string node_id() const = 0;
  // "host:port" of the bound socket.
  virtual std::string local_address() const = 0;
  // Dials a node at host:port; the handshake fails unless the peer proves `peer_node_id`.
  virtual void connect(const std::string& host, uint16_t port, const std::string& peer_node_id,
                       const std::string& alpn,
                       std::function<void(base::Result<std::shared_ptr<Connection>>)> done) = 0;
  // Connections that finished their handshake with us.
  virtual void on_incoming(std::function<void(std::shared_ptr<Connection>)> handler) = 0;
  // Closes every connection with `code`/`reason`, then the socket; `done` runs after.
  virtual void close(uint64_t code, std::string_view reason, std::function<void()> done) = 0;
  // Datagrams that were not QUIC packets of a known or new connection (for tests).
  virtual uint64_t dropped_datagrams() const = 0;
};

}  // namespace brisel::mesh::quic
