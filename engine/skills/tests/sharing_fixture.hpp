// A real store file with a local identity, a device key, a bound shared identity and
// an authority whose real issuer key signs the epochs snapshot and the grants.
#pragma once

#include "base/digest.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/shared_authority.hpp"
#include "engine/skills/tests/token_fixture.hpp"
#include "engine/store/device_key.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace brisel::skills::testing {

inline constexpr const char* kIssuer = "https://authority.example";
inline constexpr const char* kSurface = "surface-7";
inline constexpr const char* kCanonicalUser = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kLocalUser = "usr_1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";

struct GrantSpec {
  std::string scope = "team:core";
  std::vector<std::string> actions = {"read", "replicate"};
  int64_t acl_epoch = 3;
  std::string subject = kCanonicalUser;
  std::optional<std::string> device_jkt;  // default: the fixture's device
  int64_t iat_offset = -10;               // seconds from now
  int64_t lifetime = 600;
};

// A fresh EC private key in PKCS#8 PEM, as the enrollment writes device.pem.
inline std::string make_device_pem(const char* curve) {
  EVP_PKEY* key = EVP_EC_gen(curve);
  EXPECT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class SharingTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    store::testing::StoreTest::SetUp();
    store_.emplace(open_store());
    use_device_key(make_device_pem("P-256"));
    keys_ = key_array({issuer_.jwk(), issuer384_.jwk()});
  }
  void use_device_key(std::string pem) {
    auto device = store::DeviceSigningKey::from_pem(pem);
    ASSERT_TRUE(device.ok());
    device_.emplace(std::move(*device));
    device_pem_ = std::move(pem);
  }
  base::sqlite::Database& db() { return store_->db(); }
  std::string device_jkt() const { return device_->thumbprint(); }
  EnrolledIdentity enrolled() const { return {kIssuer, kSurface, device_jkt()}; }

  void create_local_identity(const char* user = kLocalUser) {
    ASSERT_TRUE(db().exec("INSERT INTO skill_local_identity (singleton,user_id,device_id,created_at) "
                          "VALUES (1,?1,'dev-1','2026-01-01T00:00:00Z')",
                          user));
  }
  void bind() {
    create_local_identity();
    auto r = bind_shared_identity(db(), enrolled(), kCanonicalUser);
    ASSERT_TRUE(std::holds_alternative<records::Value>(r)) << std::get<SkillError>(r).message;
  }

  static std::string keyset_digest(const records::Value& keys) {
    auto canonical = encode_canonical_skill_json(keys);
    const auto d = base::digest::sha256_bytes(std::get<std::string>(canonical));
    return store::base64url_encode(std::span<const uint8_t>(d.data(), d.size()));
  }

  // An entry of the snapshot's scopes.
  static records::Value scope_entry(std::string scope, int64_t epoch) {
    records::Value e = records::Value::object();
    e.set("scope", std::move(scope));
    e.set("acl_epoch", epoch);
    return e;
  }

  records::Value snapshot_claims(records::Value::Array scopes, int64_t iat, int64_t lifetime = 600) {
    records::Value p = records::Value::object();
    p.set("iss", kIssuer);
    p.set("aud", std::string(kEpochsAudience));
    p.set("purpose", std::string(kEpochsPurpose));
    p.set("iat", iat);
    p.set("nbf", iat);
    p.set("exp", iat + lifetime);
    p.set("jti", "snap-" + std::to_string(iat));
    p.set("keyset_digest", keyset_digest(keys_));
    p.set("issued_at", iat);
    p.set("valid_until", iat + lifetime);
    p.set("scopes", records::Value(std::move(scopes)));
    p.set("sub", kCanonicalUser);
    records::Value cnf = records::Value::object();
    cnf.set("jkt", device_jkt());
    p.set("cnf", cnf);
    return p;
  }

  void store_authority_token(const std::string& token) {
    ASSERT_TRUE(db().exec("INSERT INTO skill_shared_authority VALUES (1,?1,?2) ON CONFLICT(singleton) DO UPDATE SET "
                          "keys_json=excluded.keys_json, snapshot=excluded.snapshot",
                          records::to_text(keys_), token));
  }
  void store_authority(records::Value::Array scopes) {
    store_authority_token(issuer_.sign(snapshot_claims(std::move(scopes), unix_now() - 10)));
  }

  std::string grant_token(const GrantSpec& g) {
    const int64_t iat = unix_now() + g.iat_offset;
    records::Value p = records::Value::object();
    p.set("iss", kIssuer);
    p.set("aud", std::string(kGrantAudience));
    p.set("purpose", std::string(kGrantPurpose));
    p.set("iat", iat);
    p.set("nbf", iat);
    p.set("exp", iat + g.lifetime);
    p.set("jti", "grant-" + g.scope + std::to_string(iat));
    records::Value cnf = records::Value::object();
    cnf.set("jkt", g.device_jkt.value_or(device_jkt()));
    p.set("cnf", cnf);
    p.set("sub", g.subject);
    p.set("scope", g.scope);
    records::Value::Array actions;
    for (const auto& a : g.actions) actions.emplace_back(a);
    p.set("actions", records::Value(std::move(actions)));
    p.set("acl_epoch", g.acl_epoch);
    return issuer_.sign(p);
  }
  void store_grant(const GrantSpec& g) {
    ASSERT_TRUE(db().exec("INSERT INTO skill_shared_grants VALUES (?1,?2) ON CONFLICT(scope) DO UPDATE SET "
                          "token=excluded.token",
                          g.scope, grant_token(g)));
  }

  TestIssuer issuer_ = TestIssuer::make("P-256", "issuer-1");
  TestIssuer issuer384_ = TestIssuer::make("P-384", "issuer-2");
  records::Value keys_;
  std::optional<store::BriselStore> store_;
  std::optional<store::DeviceSigningKey> device_;
  std::string device_pem_;
};

inline std::string outcome(const SkillCheck& check) {
  if (!check) return "ok";
  return std::string(store::skill_error_code_name(check->code)) + " " + check->message;
}
template <typename T>
std::string outcome(const SkillResult<T>& r) {
  if (auto* e = std::get_if<SkillError>(&r))
    return std::string(store::skill_error_code_name(e->code)) + " " + e->message;
  return "ok";
}

}  // namespace brisel::skills::testing
