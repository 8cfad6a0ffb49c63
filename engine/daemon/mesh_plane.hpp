// What the daemon's loopback plane asks of a bound mesh node, so that the plane and the
// health answer need no transport headers. The node runs on the daemon's event loop; every
// call here is made from that loop.
#pragma once

#include "base/result.hpp"
#include "engine/records/mesh_records.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisel::daemon {

class MeshPlane {
 public:
  virtual ~MeshPlane() = default;

  virtual std::string node_id() const = 0;
  virtual std::optional<std::string> ticket() const = 0;
  virtual std::vector<std::string> direct_addresses() const = 0;
  // The live admitted peers, as the health answer shows them (unsorted).
  virtual std::vector<records::ZuduPeerInfo> peers() const = 0;
  virtual std::optional<records::AuthorityHealth> authority_health() const = 0;
  // Dials a ticket or node id, runs the handshake and registers the peer; `done` gets the
  // peer's node id or the failure text.
  virtual void dial(std::string target, std::function<void(base::Result<std::string>)> done) = 0;
  // Places a copy of a stored team message in the outbound queue of every peer admitted
  // for its scope; a full or closed queue is reported and the others are still served.
  virtual void forward_message(const records::TeamMessage& message) = 0;
  // Devices of live peers that advertised `capability`, for the session checks.
  virtual std::vector<std::string> devices_with_capability(const std::string& device_id,
                                                          const std::string& capability) const = 0;
  virtual bool has_device(const std::string& device_id) const = 0;
  // Offers the pending deliveries and receipts for `device_id` to each of its live peers that
  // take peer sessions now; PEER_OFFLINE or PEER_SEND_FAILED on the first that cannot.
  virtual base::Result<void> flush_custody(const std::string& device_id) = 0;
  // The "list" of peer sessions: cached directories, then each live peer's own directory
  // (asked for now, all answers awaited together for at most 5 seconds). `done` gets
  // {"peers": [...], "sessions": [...]} or the failure.
  virtual void list_sessions(std::optional<std::string> device_id, std::optional<std::string> query,
                             std::function<void(base::Result<records::Value>)> done) = 0;
  // Sends close frames to every peer and stops; `done` runs when the endpoint is closed.
  virtual void close(std::function<void()> done) = 0;
};

}  // namespace brisel::daemon
