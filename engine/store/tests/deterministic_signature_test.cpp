#include "engine/store/device_key.hpp"

#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

// The P-256 key of RFC 6979, appendix A.2.5 (private x and public Ux, Uy), as a SEC1
// private key.
std::string rfc6979_p256_pem() {
  // 30 77 02 01 01 04 20 <x> a0 0a 06 08 <prime256v1> a1 44 03 42 00 04 <Ux> <Uy>
  const std::string der_hex =
      "30770201010420"
      "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"
      "a00a06082a8648ce3d030107"
      "a14403420004"
      "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
  std::string der;
  for (size_t i = 0; i < der_hex.size(); i += 2) der += static_cast<char>(std::stoi(der_hex.substr(i, 2), nullptr, 16));
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(der[i]) << 16;
    if (i + 1 < der.size()) v |= static_cast<uint8_t>(der[i + 1]) << 8;
    if (i + 2 < der.size()) v |= static_cast<uint8_t>(der[i + 2]);
    out += b64[(v >> 18) & 63];
    out += b64[(v >> 12) & 63];
    out += i + 1 < der.size() ? b64[(v >> 6) & 63] : '=';
    out += i + 2 < der.size() ? b64[v & 63] : '=';
  }
  return "-----BEGIN EC PRIVATE KEY-----\n" + out + "\n-----END EC PRIVATE KEY-----\n";
}

// Known answers of RFC 6979 A.2.5 (ECDSA, P-256, SHA-256): r || s.
TEST(DeterministicSignature, MatchesTheRfc6979Vectors) {
  auto key = DeviceSigningKey::from_pem(rfc6979_p256_pem());
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->jwk().crv, "P-256");
  const struct {
    const char* message;
    const char* r_s;
  } kCases[] = {
      {"sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const std::string_view m(c.message);
    auto sig = key->sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    ASSERT_TRUE(sig);
    EXPECT_EQ(base::digest::to_hex(*sig), c.r_s);
    // The same message signs the same way twice, and the signature verifies.
    EXPECT_EQ(*key->sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()}), *sig);
    EXPECT_TRUE(verify_jwk_signature(key->jwk(), {reinterpret_cast<const uint8_t*>(m.data()), m.size()}, *sig));
  }
}

TEST(DeterministicSignature, GeneratedP384KeysSignAndVerify) {
  auto key = DeviceSigningKey::generate("P-384");
  ASSERT_TRUE(key);
  const std::string m = "payload";
  auto sig = key->sign({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 96u);
  EXPECT_TRUE(verify_jwk_signature(key->jwk(), {reinterpret_cast<const uint8_t*>(m.data()), m.size()}, *sig));
}

}  // namespace
}  // namespace brisel::store
