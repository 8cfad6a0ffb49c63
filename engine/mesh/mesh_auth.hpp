// Who speaks on a mesh connection: each side signs a device assertion scoped to one
// connection (sender node, audience node, purpose and the TLS channel binding) with its
// enrolled device key, and checks the other side's (signature, freshness, node binding,
// audience, purpose, channel binding, nonce replay).
//
//   auto auth = MeshAuthenticator::with_signing_key(std::move(key), "laptop");
//   auto a = auth.create_scoped_assertion(local_id, remote_id, kMeshPurpose, binding);
//   auto proof = auth.verify(peer_assertion, remote_id, local_id, kMeshPurpose, binding, now);
#pragma once

#include "base/result.hpp"
#include "engine/mesh/map_rules.hpp"
#include "engine/store/device_key.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::mesh {

inline constexpr std::string_view kMeshPurpose = "brisel:mesh:sync";
inline constexpr std::string_view kSessionInboxCapability = "session_inbox.v1";
inline constexpr std::string_view kChannelBindingLabel = "EXPORTER-brisel-mesh-channel-binding-v1";
inline constexpr uint64_t kMaxSkewSeconds = 300;

using ChannelBinding = std::array<uint8_t, 32>;

struct VerifiedProof {
  std::string thumbprint;  // the device id of the peer
  std::string surface;
  std::vector<std::string> capabilities;
  bool channel_bound = false;
};

class MeshAuthenticator {
 public:
  MeshAuthenticator(store::DeviceSigningKey key, std::string surface)
      : key_(std::move(key)), surface_(std::move(surface)) {}
  // The device key of the identity service's folder (device.pem; BRISEL_QUENCHET_KEY
  // names another file) and its surface from device.json.
  static base::Result<MeshAuthenticator> load_device_proof();

  const std::string& device_id() const { return device_id_cache(); }
  base::Result<store::DeviceAssertion> create_scoped_assertion(const std::string& local_node,
                                                               const std::string& remote_node,
                                                               std::string_view purpose,
                                                               const std::optional<ChannelBinding>& binding) const;
  // The first failure wins; texts name what was wrong. An assertion without a channel
  // binding is refused: without one it could be replayed on a later connection.
  base::Result<VerifiedProof> verify(const store::DeviceAssertion& assertion, const std::string& expected_peer,
                                     const std::string& local_node, std::string_view purpose,
                                     const std::optional<ChannelBinding>& binding, uint64_t now);

 private:
  const std::string& device_id_cache() const {
    if (device_id_.empty()) device_id_ = key_.thumbprint();
    return device_id_;
  }
  store::DeviceSigningKey key_;
  std::string surface_;
  mutable std::string device_id_;
  NonceWindow nonces_;
};

}  // namespace brisel::mesh
