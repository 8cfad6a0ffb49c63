// The mesh node's identity: an Ed25519 key whose public half, in lower-case hex, is the
// node id that peers prove over TLS. It comes from BRISEL_MESH_KEY (a key file or 64 hex
// characters) or is derived from this device's enrolled signing key, so one device keeps
// one node id; without either there is no node key and the mesh stays dormant.
//
//   auto key = load_node_key();          // Error "NO_DEVICE_KEY" when not enrolled
//   std::string id = key->node_id();     // 64 hex characters
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brisel::mesh {

struct NodeKey {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> public_key{};
  std::string node_id() const;
  static base::Result<NodeKey> from_seed(const std::array<uint8_t, 32>& seed);
};

// 64 hexadecimal characters (either case) to 32 bytes.
base::Result<std::array<uint8_t, 32>> decode_node_key_hex(std::string_view text);

// The override text, or the device key file under `quenchet_dir` (device.pem). Errors:
// "INVALID_NODE_KEY" "Failed to initialize secret key: ..." for a bad override (no new
// identity is generated), "NO_DEVICE_KEY" when nothing is enrolled.
base::Result<NodeKey> derive_node_key(const std::optional<std::string>& override_text,
                                      const std::filesystem::path& quenchet_dir);
// derive_node_key with BRISEL_MESH_KEY and the identity service's folder.
base::Result<NodeKey> load_node_key();

}  // namespace brisel::mesh
