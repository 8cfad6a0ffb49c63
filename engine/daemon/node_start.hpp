// Starting the daemon's mesh node: reads the device key and the node key, binds the QUIC
// endpoint and returns the node as the loopback plane sees it; nullptr when the mesh stays
// dormant (no device key yet), after saying why on standard error.
#pragma once

#include "engine/daemon/daemon_options.hpp"
#include "engine/daemon/mesh_plane.hpp"

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}
namespace brisel::store {
class BriselStore;
}

namespace brisel::daemon {

struct MeshStartContext {
  boost::asio::io_context* io = nullptr;
  store::BriselStore* store = nullptr;
  const DaemonOptions* options = nullptr;
  // Publishes a mesh event (a received team message, a new peer) to local sessions.
  std::function<void(const records::MeshPacket&)> on_event;
};

std::unique_ptr<MeshPlane> start_mesh_plane(const MeshStartContext& context);

}  // namespace brisel::daemon
