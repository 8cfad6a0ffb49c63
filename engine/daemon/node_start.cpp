#include "engine/daemon/node_start.hpp"

#include <cstdio>

namespace brisel::daemon {

std::unique_ptr<MeshPlane> start_mesh_plane(const MeshStartContext&) {
  std::fputs("[briseld] Quenchet device key not found; remote P2P dormant pending enrollment\n", stderr);
  return nullptr;
}

}  // namespace brisel::daemon
