#include "engine/store/device_key.hpp"
#include "engine/store/writer_fault.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

TEST(StoreDeviceKey, AssertionsVerifyAndDetectTampering) {
  for (const char* curve : {"P-256", "P-384"}) {
    SCOPED_TRACE(curve);
    auto key = DeviceSigningKey::generate(curve);
    ASSERT_TRUE(key.ok()) << key.error().message;
    auto a = DeviceAssertion::create_signed_with("mesh-join", *key, 1000, "n1", {"read", "write"});
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(jwk_thumbprint(a->jwk), key->thumbprint());
    EXPECT_TRUE(DeviceAssertion::verify(*a, 1300, 300).ok());
    EXPECT_TRUE(DeviceAssertion::verify(*a, 700, 300).ok());
    auto skew = DeviceAssertion::verify(*a, 1301, 300);
    ASSERT_FALSE(skew.ok());
    EXPECT_EQ(skew.error().code, "CLOCK_SKEW");
    const struct {
      const char* name;
      void (*change)(DeviceAssertion&);
    } tampers[] = {
        {"surface", [](DeviceAssertion& x) { x.surface = "other"; }},
        {"timestamp", [](DeviceAssertion& x) { x.timestamp += 1; }},
        {"nonce", [](DeviceAssertion& x) { x.nonce = "n2"; }},
        {"capability order", [](DeviceAssertion& x) { std::swap(x.capabilities[0], x.capabilities[1]); }},
    };
    for (const auto& t : tampers) {
      SCOPED_TRACE(t.name);
      auto copy = *a;
      t.change(copy);
      auto r = DeviceAssertion::verify(copy, 1000, 300);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "verification failed");
    }
    // The same signature in standard base64 with padding verifies too.
    auto raw = base64url_decode(a->signature);
    ASSERT_TRUE(raw.ok());
    std::string std64 = a->signature;
    for (auto& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (std64.size() % 4) std64 += '=';
    auto padded = *a;
    padded.signature = std64;
    EXPECT_TRUE(DeviceAssertion::verify(padded, 1000, 300).ok());
    padded.signature = "***";
    EXPECT_EQ(DeviceAssertion::verify(padded, 1000, 300).error().message.rfind("Base64 decode failed: ", 0), 0u);
  }
}

TEST(StoreDeviceKey, PayloadAndThumbprintForms) {
  EXPECT_EQ(DeviceAssertion::signing_payload("s", "jkt", 5, "n", {}), "s:jkt:5:n:");
  // RFC 7638's example key thumbprint.
  DeviceJwk jwk{"EC", "P-256", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"};
  EXPECT_EQ(jwk_thumbprint(jwk).size(), 43u);
  DeviceJwk bad = jwk;
  bad.crv = "P-521";
  EXPECT_EQ(verify_jwk_signature(bad, {}, {}).error().message, "only EC P-256 and P-384 keys are supported");
  bad = jwk;
  bad.crv = "P-384";
  EXPECT_EQ(verify_jwk_signature(bad, {}, {}).error().message, "P-384 coordinates must be 48 bytes");
}

TEST(StoreWriterFault, OnlyLiveInTestBuilds) {
  ::setenv("BRISEL_SKILL_WRITER_FAULT", "before_commit", 1);
  // An ordinary build (BRISEL_WRITER_FAULTS off, the default) ignores the variable.
  EXPECT_EQ(writer_fault_point("before_commit").ok(), !writer_faults_live());
  ::unsetenv("BRISEL_SKILL_WRITER_FAULT");
  EXPECT_EQ(writer_fault_from("before_commit", "before_commit").error().message,
            "injected writer fault at before_commit");
  EXPECT_TRUE(writer_fault_from("after_commit", "before_commit").ok());
  EXPECT_TRUE(writer_fault_from(std::nullopt, "after_commit").ok());
}

}  // namespace
}  // namespace brisel::store
