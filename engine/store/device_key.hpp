// The device key around which the engine signs and identifies: its JWK thumbprint (the
// device's name everywhere), detached base64url signatures, and device assertions by
// which a device proves it holds the key. ECDSA P-256 (ES256, 64-byte r||s) or P-384
// (ES384) through OpenSSL.
//
//   auto key = DeviceSigningKey::generate("P-256");
//   auto a = DeviceAssertion::create_signed_with("mesh", *key, now, "n1", {"read"});
//   auto ok = DeviceAssertion::verify(*a, now, 300);
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brisel::store {

struct DeviceJwk {
  std::string kty = "EC";
  std::string crv;  // "P-256" or "P-384"
  std::string x, y;  // base64url without padding
};

std::string base64url_encode(std::span<const uint8_t> bytes);
base::Result<std::vector<uint8_t>> base64url_decode(std::string_view text);
base::Result<std::vector<uint8_t>> base64_standard_decode(std::string_view text);

// SHA-256 of {"crv":..,"kty":"EC","x":..,"y":..}, base64url without padding.
std::string jwk_thumbprint(const DeviceJwk& jwk);
// Errors: "verification failed", "signature encoding", "only EC P-256 and P-384 keys are
// supported", "P-384 coordinates must be 48 bytes", "P-384 coordinates are not base64url".
base::Result<void> verify_jwk_signature(const DeviceJwk& jwk, std::span<const uint8_t> message,
                                        std::span<const uint8_t> signature);

class DeviceSigningKey {
 public:
  static base::Result<DeviceSigningKey> generate(std::string_view curve);
  static base::Result<DeviceSigningKey> from_pem(std::string_view pem);
  ~DeviceSigningKey();
  DeviceSigningKey(DeviceSigningKey&&) noexcept;
  DeviceSigningKey& operator=(DeviceSigningKey&&) noexcept;

  const DeviceJwk& jwk() const { return jwk_; }
  std::string thumbprint() const { return jwk_thumbprint(jwk_); }
  std::string scheme() const { return jwk_.crv == "P-384" ? "ES384" : "ES256"; }
  base::Result<std::vector<uint8_t>> sign(std::span<const uint8_t> message) const;
  base::Result<std::string> sign_b64(std::span<const uint8_t> message) const;

 private:
  struct Impl;
  explicit DeviceSigningKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  DeviceJwk jwk_;
};

struct DeviceAssertion {
  std::string surface;
  DeviceJwk jwk;
  uint64_t timestamp = 0;
  std::string nonce;
  std::vector<std::string> capabilities;
  std::string signature;

  static std::string signing_payload(std::string_view surface, std::string_view thumbprint, uint64_t timestamp,
                                     std::string_view nonce, const std::vector<std::string>& capabilities);
  static base::Result<DeviceAssertion> create_signed_with(std::string_view surface, const DeviceSigningKey& key,
                                                          uint64_t timestamp, std::string_view nonce,
                                                          std::vector<std::string> capabilities);
  // Clock skew beyond max_skew fails first ("clock skew of {d}s exceeds {max}s").
  static base::Result<void> verify(const DeviceAssertion& assertion, uint64_t now, uint64_t max_skew);
};

}  // namespace brisel::store
