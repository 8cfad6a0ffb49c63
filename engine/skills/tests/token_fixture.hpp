// Test issuers with real OpenSSL keys: they publish their public JWK and sign compact
// JWS tokens the way the sharing authority does.
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/device_key.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace brisel::skills::testing {

inline std::string b64url(std::string_view bytes) {
  return store::base64url_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct TestIssuer {
  std::string curve;  // "P-256" or "P-384"
  std::string kid;
  store::DeviceSigningKey key;

  static TestIssuer make(std::string curve, std::string kid) {
    auto key = store::DeviceSigningKey::generate(curve);
    EXPECT_TRUE(key.ok());
    return TestIssuer{std::move(curve), std::move(kid), std::move(*key)};
  }
  std::string alg() const { return curve == "P-384" ? "ES384" : "ES256"; }

  records::Value jwk() const {
    records::Value k = records::Value::object();
    k.set("kty", "EC");
    k.set("crv", curve);
    k.set("alg", alg());
    k.set("use", "sig");
    k.set("kid", kid);
    k.set("x", key.jwk().x);
    k.set("y", key.jwk().y);
    return k;
  }

  records::Value header() const {
    records::Value h = records::Value::object();
    h.set("alg", alg());
    h.set("kid", kid);
    return h;
  }

  // Signs the two segments as they are given (already encoded).
  std::string sign_segments(const std::string& header_b64, const std::string& payload_b64) const {
    const std::string input = header_b64 + "." + payload_b64;
    auto sig = key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    EXPECT_TRUE(sig.ok());
    return input + "." + store::base64url_encode(*sig);
  }
  std::string sign(const records::Value& header, const records::Value& payload) const {
    return sign_segments(b64url(records::to_text(header)), b64url(records::to_text(payload)));
  }
  std::string sign(const records::Value& payload) const { return sign(header(), payload); }
};

inline records::Value key_array(std::initializer_list<records::Value> keys) {
  return records::Value(records::Value::Array(keys));
}

}  // namespace brisel::skills::testing
