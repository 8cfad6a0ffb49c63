#include "engine/mesh/mesh_auth.hpp"

#include "base/atomic_file.hpp"
#include "base/uuid.hpp"
#include "engine/records/value.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/store/white_space.hpp"

#include <cstdlib>

namespace brisel::mesh {

namespace {
base::Error auth_error(std::string text) { return base::Error{"MESH_AUTH", std::move(text)}; }
}  // namespace

base::Result<MeshAuthenticator> MeshAuthenticator::load_device_proof() {
  std::filesystem::path path = skills::resolve_quenchet_dir() / "device.pem";
  if (const char* env = std::getenv("BRISEL_QUENCHET_KEY"); env != nullptr)
    if (auto t = store::trim_white_space(env); !t.empty()) path = std::string(t);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return auth_error(path.string() + " not found (set BRISEL_QUENCHET_KEY or BRISEL_QUENCHET_DIR)");
  auto pem = base::read_private_file(path, 64 * 1024);
  if (!pem) return auth_error("read " + path.string() + ": " + pem.error().message);
  auto key = store::DeviceSigningKey::from_pem(*pem);
  if (!key) return auth_error(key.error().message);
  std::string surface = "local-surface";
  if (auto doc = base::read_private_file(path.parent_path() / "device.json", 1 << 20)) {
    if (auto v = records::parse_value(*doc); v && v->is_object())
      if (const auto* s = v->find("surface"); s != nullptr && s->is_string()) surface = s->as_string();
  }
  return MeshAuthenticator(std::move(*key), surface);
}

base::Result<store::DeviceAssertion> MeshAuthenticator::create_scoped_assertion(
    const std::string& local_node, const std::string& remote_node, std::string_view purpose,
    const std::optional<ChannelBinding>& binding) const {
  std::vector<std::string> caps = {std::string(purpose), "zudu:sender:" + local_node, "zudu:audience:" + remote_node,
                                   "zudu:node:" + local_node};
  if (purpose == kMeshPurpose) caps.emplace_back(kSessionInboxCapability);
  if (binding) caps.push_back("zudu:channel:" + store::base64url_encode(*binding));
  const auto now = static_cast<uint64_t>(std::max<int64_t>(0, std::time(nullptr)));
  return store::DeviceAssertion::create_signed_with("zudu:" + local_node, key_, now, base::Uuid::v4().str(), std::move(caps));
}

base::Result<VerifiedProof> MeshAuthenticator::verify(const store::DeviceAssertion& a, const std::string& expected_peer,
                                                      const std::string& local_node, std::string_view purpose,
                                                      const std::optional<ChannelBinding>& binding, uint64_t now) {
  if (auto r = store::DeviceAssertion::verify(a, now, kMaxSkewSeconds); !r) return auth_error(r.error().message);
  if (a.nonce.empty()) return auth_error("assertion nonce required");
  VerifiedProof proof;
  proof.thumbprint = store::jwk_thumbprint(a.jwk);
  proof.surface = a.surface;
  proof.capabilities = a.capabilities;
  std::optional<std::string> bound;
  for (const auto& c : a.capabilities) {
    for (std::string_view prefix : {"zudu:sender:", "zudu:node:"})
      if (!bound && c.size() > prefix.size() && c.rfind(prefix, 0) == 0) bound = c.substr(prefix.size());
    if (bound) break;
  }
  if (!bound && a.surface.size() > 5 && a.surface.rfind("zudu:", 0) == 0) bound = a.surface.substr(5);
  if (!bound) return auth_error("assertion names no mesh node (expected " + expected_peer + ")");
  if (*bound != expected_peer)
    return auth_error("assertion is bound to node " + *bound + ", not to the peer " + expected_peer);
  std::optional<std::string> audience;
  for (const auto& c : a.capabilities)
    if (c.size() > 14 && c.rfind("zudu:audience:", 0) == 0) {
      audience = c.substr(14);
      break;
    }
  if (audience != local_node)
    return auth_error("assertion is made for " + audience.value_or("no audience") + ", not for this node " +
                      local_node);
  if (std::find(a.capabilities.begin(), a.capabilities.end(), purpose) == a.capabilities.end())
    return auth_error("assertion lacks the capability " + std::string(purpose));
  std::vector<std::string> channels;
  for (const auto& c : a.capabilities)
    if (c.rfind("zudu:channel:", 0) == 0) channels.push_back(c.substr(13));
  if (channels.empty()) return auth_error("assertion carries no channel binding for this connection");
  if (!binding) return auth_error("the TLS channel binding of this connection is unreadable");
  auto decoded = channels.size() == 1 ? store::base64url_decode(channels[0]) : base::Result<std::vector<uint8_t>>(
                                                                                   base::Error{"", ""});
  unsigned diff = 0;
  if (decoded && decoded->size() == 32) {
    for (size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned>((*decoded)[i] ^ (*binding)[i]);
  } else {
    diff = 1;
  }
  if (diff != 0) return auth_error("assertion is bound to another TLS channel");
  proof.channel_bound = true;
  if (auto r = nonces_.check_and_insert(a.nonce, now, static_cast<int64_t>(kMaxSkewSeconds)); !r)
    return auth_error("assertion nonce " + a.nonce + " was already used");
  return proof;
}

}  // namespace brisel::mesh
