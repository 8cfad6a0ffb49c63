#include "engine/mesh/node_key.hpp"

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "engine/skills/enrolled_authority.hpp"
#include "engine/store/white_space.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace brisel::mesh {

namespace {
// Keeps node keys apart from every other use of the device key material.
constexpr std::string_view kNodeKeyDomain = "brisel-mesh-key";
static_assert(kNodeKeyDomain.size() == 15);
}  // namespace

std::string NodeKey::node_id() const { return base::digest::to_hex(public_key); }

base::Result<NodeKey> NodeKey::from_seed(const std::array<uint8_t, 32>& seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) return base::Error{"INVALID_NODE_KEY", "Failed to initialize secret key: not an Ed25519 key"};
  NodeKey k;
  k.seed = seed;
  size_t len = k.public_key.size();
  const int ok = EVP_PKEY_get_raw_public_key(pkey, k.public_key.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != 32) return base::Error{"INVALID_NODE_KEY", "Failed to initialize secret key: no public key"};
  return k;
}

base::Result<std::array<uint8_t, 32>> decode_node_key_hex(std::string_view text) {
  if (text.size() != 64) return base::Error{"INVALID_NODE_KEY", "expected 64 hexadecimal characters"};
  std::array<uint8_t, 32> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Error{"INVALID_NODE_KEY", "expected 64 hexadecimal characters"};
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

base::Result<NodeKey> derive_node_key(const std::optional<std::string>& override_text,
                                      const std::filesystem::path& quenchet_dir) {
  if (override_text) {
    std::string text(store::trim_white_space(*override_text));
    std::error_code ec;
    if (text.size() != 64 && std::filesystem::is_regular_file(text, ec)) {
      auto content = base::read_private_file(text, 4096);
      if (!content) return base::Error{"INVALID_NODE_KEY", "Failed to initialize secret key: " + content.error().message};
      text = std::string(store::trim_white_space(*content));
    }
    auto seed = decode_node_key_hex(text);
    if (!seed) return base::Error{"INVALID_NODE_KEY", "Failed to initialize secret key: " + seed.error().message};
    return NodeKey::from_seed(*seed);
  }
  auto pem = base::read_private_file(quenchet_dir / "device.pem", 64 * 1024);
  if (!pem) return base::Error{"NO_DEVICE_KEY", "Quenchet device key not found"};
  const auto seed = base::digest::sha256_bytes(std::string(kNodeKeyDomain) + *pem);
  std::array<uint8_t, 32> s{};
  std::copy(seed.begin(), seed.end(), s.begin());
  return NodeKey::from_seed(s);
}

base::Result<NodeKey> load_node_key() {
  std::optional<std::string> override_text;
  if (const char* env = std::getenv("BRISEL_MESH_KEY"); env != nullptr && *env != '\0') override_text = env;
  return derive_node_key(override_text, skills::resolve_quenchet_dir());
}

}  // namespace brisel::mesh
