#include "engine/skills/grant_token.hpp"

#include "engine/records/codec.hpp"
#include "engine/skills/tests/token_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace brisel::skills {
namespace {

using records::Value;
using testing::b64url;
using testing::key_array;
using testing::TestIssuer;

constexpr int64_t kNow = 1'700'000'000;
constexpr const char* kIssuer = "https://authority.example";
constexpr const char* kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

Value grant_payload(std::string_view device_jkt) {
  Value p = Value::object();
  p.set("iss", kIssuer);
  p.set("aud", "brisel-skills-v1");
  p.set("purpose", "skill_access");
  p.set("iat", kNow - 10);
  p.set("nbf", kNow - 10);
  p.set("exp", kNow + 290);
  p.set("jti", "grant-1");
  Value cnf = Value::object();
  cnf.set("jkt", device_jkt);
  p.set("cnf", cnf);
  p.set("sub", kUser);
  p.set("scope", "team:core");
  p.set("actions", Value(Value::Array{"read", "replicate"}));
  p.set("acl_epoch", 3);
  return p;
}

std::string error_of(const SkillResult<SkillGrantClaims>& r) {
  if (auto* e = std::get_if<SkillError>(&r))
    return std::string(store::skill_error_code_name(e->code)) + " " + e->message;
  return "ok";
}

class GrantTokenTest : public ::testing::Test {
 protected:
  TestIssuer p256 = TestIssuer::make("P-256", "k256");
  TestIssuer p384 = TestIssuer::make("P-384", "k384");
  Value keys = key_array({p256.jwk(), p384.jwk()});
  std::string device_jkt = "device-thumbprint";
};

TEST_F(GrantTokenTest, AcceptsGrantsOfBothCurves) {
  for (const TestIssuer* issuer : {&p256, &p384}) {
    SCOPED_TRACE(issuer->curve);
    Value p = grant_payload(device_jkt);
    p.set("parent_team_id", "org");
    p.set("parent_team_epoch", 2);
    auto r = verify_skill_grant(issuer->sign(p), kIssuer, keys, device_jkt, kNow);
    ASSERT_EQ(error_of(r), "ok");
    const auto& c = std::get<SkillGrantClaims>(r);
    EXPECT_EQ(c.subject, kUser);
    EXPECT_EQ(c.scope_kind, "team");
    EXPECT_EQ(c.scope_id, "core");
    EXPECT_EQ(c.actions, (std::vector<std::string>{"read", "replicate"}));
    EXPECT_EQ(c.acl_epoch, 3);
    EXPECT_EQ(c.parent_team_id, "org");
    EXPECT_EQ(c.parent_team_epoch, 2);
    EXPECT_EQ(c.exp, kNow + 290);
    EXPECT_EQ(c.jti, "grant-1");
    EXPECT_TRUE(c.allows("replicate"));
    EXPECT_FALSE(c.allows("publish"));
  }
}

TEST_F(GrantTokenTest, RefusesClaimsThatBreakTheGrantRules) {
  const struct {
    const char* name;
    void (*change)(Value&);
    const char* want;
  } cases[] = {
      {"other device", [](Value& p) { p.set("cnf", Value::object()); }, "AUTHORIZATION_REQUIRED jkt must be a string"},
      {"cnf not object", [](Value& p) { p.set("cnf", "x"); }, "AUTHORIZATION_REQUIRED jkt must be a string"},
      {"subject not uuid", [](Value& p) { p.set("sub", "alice"); },
       "AUTHORIZATION_REQUIRED grant subject must be canonical UUID"},
      {"subject number", [](Value& p) { p.set("sub", 7); }, "AUTHORIZATION_REQUIRED sub must be a string"},
      {"scope without colon", [](Value& p) { p.set("scope", "core"); }, "AUTHORIZATION_REQUIRED scope must be kind:id"},
      {"unknown scope kind", [](Value& p) { p.set("scope", "org:x"); }, "INVALID_ARGUMENT unknown scope kind 'org'"},
      {"bad team id", [](Value& p) { p.set("scope", "team:Core"); }, "INVALID_ARGUMENT invalid team identifier"},
      {"unsupported action", [](Value& p) { p.set("actions", Value(Value::Array{"read", "delete"})); },
       "AUTHORIZATION_REQUIRED grant contains unsupported actions"},
      {"actions not strings", [](Value& p) { p.set("actions", Value(Value::Array{1})); },
       "INVALID_ARGUMENT invalid JSON: actions must be an array of strings"},
      {"actions missing", [](Value& p) { p.set("actions", nullptr); },
       "INVALID_ARGUMENT invalid JSON: actions must be an array of strings"},
      {"epoch zero", [](Value& p) { p.set("acl_epoch", 0); }, "AUTHORIZATION_REQUIRED grant epoch must be positive"},
      {"epoch text", [](Value& p) { p.set("acl_epoch", "3"); }, "AUTHORIZATION_REQUIRED acl_epoch must be an integer"},
      {"parent epoch zero",
       [](Value& p) {
         p.set("parent_team_id", "org");
         p.set("parent_team_epoch", 0);
       },
       "AUTHORIZATION_REQUIRED parent team id and epoch must be bound together"},
      {"parent id alone", [](Value& p) { p.set("parent_team_id", "org"); },
       "AUTHORIZATION_REQUIRED parent team id and epoch must be bound together"},
      {"parent epoch alone", [](Value& p) { p.set("parent_team_epoch", 4); },
       "AUTHORIZATION_REQUIRED parent team id and epoch must be bound together"},
      {"parent id null", [](Value& p) { p.set("parent_team_id", nullptr); },
       "AUTHORIZATION_REQUIRED parent_team_id must be string"},
      {"parent epoch text",
       [](Value& p) {
         p.set("parent_team_id", "org");
         p.set("parent_team_epoch", "2");
       },
       "AUTHORIZATION_REQUIRED parent_team_epoch must be integer"},
      {"parent id invalid",
       [](Value& p) {
         p.set("parent_team_id", "9org");
         p.set("parent_team_epoch", 2);
       },
       "INVALID_ARGUMENT invalid team identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value p = grant_payload(device_jkt);
    c.change(p);
    EXPECT_EQ(error_of(verify_skill_grant(p256.sign(p), kIssuer, keys, device_jkt, kNow)), c.want);
  }
  EXPECT_EQ(error_of(verify_skill_grant(p256.sign(grant_payload("other")), kIssuer, keys, device_jkt, kNow)),
            "AUTHORIZATION_REQUIRED grant belongs to another device");
  Value empty_actions = grant_payload(device_jkt);
  empty_actions.set("actions", Value(Value::Array{}));
  EXPECT_EQ(error_of(verify_skill_grant(p256.sign(empty_actions), kIssuer, keys, device_jkt, kNow)), "ok");
}

TEST_F(GrantTokenTest, SubjectsInEveryUuidFormAreKeptAsReceived) {
  for (const char* sub : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    SCOPED_TRACE(sub);
    Value p = grant_payload(device_jkt);
    p.set("sub", sub);
    auto r = verify_skill_grant(p256.sign(p), kIssuer, keys, device_jkt, kNow);
    ASSERT_EQ(error_of(r), "ok");
    EXPECT_EQ(std::get<SkillGrantClaims>(r).subject, sub);
  }
}

TEST_F(GrantTokenTest, TimeWindowHasNoSkewAllowance) {
  const struct {
    const char* name;
    int64_t iat, nbf, exp, now;
    bool ok;
  } cases[] = {
      {"lifetime 900", kNow, kNow, kNow + 900, kNow, true},
      {"lifetime 901", kNow, kNow, kNow + 901, kNow, false},
      {"iat one second ahead", kNow + 1, kNow + 1, kNow + 100, kNow, false},
      {"at exp", kNow - 100, kNow - 100, kNow, kNow, false},
      {"at nbf", kNow - 100, kNow, kNow + 100, kNow, true},
      {"before nbf", kNow - 100, kNow + 1, kNow + 100, kNow, false},
      {"nbf before iat", kNow - 100, kNow - 101, kNow + 100, kNow, false},
      {"zero lifetime", kNow, kNow, kNow, kNow, false},
      {"extreme times do not overflow", INT64_MIN, INT64_MIN, INT64_MAX, kNow, false},
      {"extreme times reversed", INT64_MAX, INT64_MAX, INT64_MIN, kNow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value p = grant_payload(device_jkt);
    p.set("iat", c.iat);
    p.set("nbf", c.nbf);
    p.set("exp", c.exp);
    EXPECT_EQ(error_of(verify_skill_grant(p256.sign(p), kIssuer, keys, device_jkt, c.now)),
              c.ok ? "ok" : "AUTH_STALE JWT times are invalid or stale");
  }
  Value big = grant_payload(device_jkt);
  big.set("exp", uint64_t{1} << 63);
  EXPECT_EQ(error_of(verify_skill_grant(p256.sign(big), kIssuer, keys, device_jkt, kNow)),
            "AUTHORIZATION_REQUIRED exp must be an integer");
  Value floaty = grant_payload(device_jkt);
  floaty.set("iat", 1.5);
  EXPECT_EQ(error_of(verify_skill_grant(p256.sign(floaty), kIssuer, keys, device_jkt, kNow)),
            "AUTHORIZATION_REQUIRED iat must be an integer");
}

TEST_F(GrantTokenTest, RefusesHeadersKeysAndSignatures) {
  const std::string payload_b64 = b64url(records::to_text(grant_payload(device_jkt)));
  auto with_header = [&](const Value& h) { return p256.sign_segments(b64url(records::to_text(h)), payload_b64); };
  auto header = [&](auto change) {
    Value h = p256.header();
    change(h);
    return with_header(h);
  };
  const std::string good = p256.sign(grant_payload(device_jkt));
  const std::string es = "AUTHORIZATION_REQUIRED JWT requires ES256 or ES384 and pinned key id without key URLs or extensions";
  const struct {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"two segments", good.substr(0, good.rfind('.')), "AUTHORIZATION_REQUIRED token must contain three JWS segments"},
      {"four segments", good + ".x", "AUTHORIZATION_REQUIRED token must contain three JWS segments"},
      {"padded header", b64url("{}") + "=." + payload_b64 + ".AA", "AUTHORIZATION_REQUIRED invalid JWT base64url"},
      {"header not json", b64url("{") + "." + payload_b64 + ".AA", "INVALID_ARGUMENT invalid JSON: "},
      {"no kid", header([](Value& h) { h.set("kid", ""); }), "AUTHORIZATION_REQUIRED JWT key id required"},
      {"RSA", header([](Value& h) { h.set("alg", "RS256"); }), es},
      {"HMAC", header([](Value& h) { h.set("alg", "HS256"); }), es},
      {"jku", header([](Value& h) { h.set("jku", "https://evil.example/keys"); }), es},
      {"x5u", header([](Value& h) { h.set("x5u", "https://evil.example/cert"); }), es},
      {"crit", header([](Value& h) { h.set("crit", Value(Value::Array{"b64"})); }), es},
      {"unknown kid", header([](Value& h) { h.set("kid", "nope"); }), "AUTH_STALE issuer key id absent or ambiguous"},
      {"ES384 with P-256 key", header([](Value& h) { h.set("alg", "ES384"); }),
       "AUTHORIZATION_REQUIRED issuer key must be a signing key of the token's algorithm"},
      {"payload changed", good.substr(0, good.find('.') + 1) + b64url(records::to_text(grant_payload("x"))) +
                              good.substr(good.rfind('.')),
       "AUTHORIZATION_REQUIRED JWT signature failed"},
      {"signature one byte short", good.substr(0, good.rfind('.') + 1) + b64url(std::string(63, 'x')), "AUTHORIZATION_REQUIRED JWT signature failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = error_of(verify_skill_grant(c.token, kIssuer, keys, device_jkt, kNow));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  // A jwk member alone is no reason to refuse: the key still comes from the pinned set.
  EXPECT_EQ(error_of(verify_skill_grant(header([](Value& h) { h.set("jwk", Value::object()); }), kIssuer, keys,
                                        device_jkt, kNow)),
            "ok");
  // The same signature in DER form is refused: one signature has one accepted encoding.
  auto raw = store::base64url_decode(good.substr(good.rfind('.') + 1));
  ASSERT_TRUE(raw.ok());
  std::string der = "\x30\x44\x02\x20" + std::string(raw->begin(), raw->begin() + 32) + "\x02\x20" +
                    std::string(raw->begin() + 32, raw->end());
  EXPECT_EQ(error_of(verify_skill_grant(good.substr(0, good.rfind('.') + 1) + b64url(der), kIssuer, keys, device_jkt,
                                        kNow)),
            "AUTHORIZATION_REQUIRED JWT signature failed");
}

TEST_F(GrantTokenTest, RefusesUnusableIssuerKeys) {
  const std::string token = p256.sign(grant_payload(device_jkt));
  const struct {
    const char* name;
    void (*change)(Value&);
    const char* want;
  } cases[] = {
      {"encryption key", [](Value& k) { k.set("use", "enc"); },
       "AUTHORIZATION_REQUIRED issuer key must be a signing key of the token's algorithm"},
      {"no alg", [](Value& k) { k.set("alg", nullptr); },
       "AUTHORIZATION_REQUIRED issuer key must be a signing key of the token's algorithm"},
      {"x missing", [](Value& k) { k.set("x", 1); }, "AUTHORIZATION_REQUIRED x must be a string"},
      {"y not base64url", [](Value& k) { k.set("y", "a+b/"); }, "AUTHORIZATION_REQUIRED invalid JWT base64url"},
      {"short x", [](Value& k) { k.set("x", "AAAA"); }, "AUTHORIZATION_REQUIRED invalid issuer key coordinates"},
      {"point off the curve", [](Value& k) { k.set("y", std::string(43, 'A')); },
       "AUTHORIZATION_REQUIRED invalid issuer public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value k = p256.jwk();
    c.change(k);
    EXPECT_EQ(error_of(verify_skill_grant(token, kIssuer, key_array({k}), device_jkt, kNow)), c.want);
  }
  Value twin = p384.jwk();
  twin.set("kid", "k256");
  EXPECT_EQ(error_of(verify_skill_grant(token, kIssuer, key_array({p256.jwk(), twin}), device_jkt, kNow)),
            "AUTH_STALE issuer key id absent or ambiguous");
}

TEST_F(GrantTokenTest, ChecksIssuerAudienceAndPurposeExactly) {
  const struct {
    const char* name;
    void (*change)(Value&);
    const char* want;
  } cases[] = {
      {"other issuer", [](Value& p) { p.set("iss", "https://other.example"); },
       "AUTHORIZATION_REQUIRED JWT issuer, audience or purpose mismatch"},
      {"audience array", [](Value& p) { p.set("aud", Value(Value::Array{"brisel-skills-v1"})); },
       "AUTHORIZATION_REQUIRED JWT issuer, audience or purpose mismatch"},
      {"epochs purpose", [](Value& p) { p.set("purpose", "skill_epochs"); },
       "AUTHORIZATION_REQUIRED JWT issuer, audience or purpose mismatch"},
      {"jti empty", [](Value& p) { p.set("jti", ""); }, "AUTHORIZATION_REQUIRED JWT id required"},
      {"jti number", [](Value& p) { p.set("jti", 5); }, "AUTHORIZATION_REQUIRED jti must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value p = grant_payload(device_jkt);
    c.change(p);
    EXPECT_EQ(error_of(verify_skill_grant(p256.sign(p), kIssuer, keys, device_jkt, kNow)), c.want);
  }
}

TEST_F(GrantTokenTest, CacheSkipsRepeatedVerificationButNeverTheClaims) {
  grant_signature_cache::clear();
  const std::string token = p384.sign(grant_payload(device_jkt));
  const uint64_t before = grant_signature_cache::verifications();
  EXPECT_EQ(error_of(verify_skill_grant(token, kIssuer, keys, device_jkt, kNow)), "ok");
  EXPECT_EQ(error_of(verify_skill_grant(token, kIssuer, keys, device_jkt, kNow)), "ok");
  EXPECT_EQ(grant_signature_cache::verifications() - before, 1u);
  EXPECT_EQ(grant_signature_cache::size(), 1u);
  // A cached signature still meets the time check.
  EXPECT_EQ(error_of(verify_skill_grant(token, kIssuer, keys, device_jkt, kNow + 290)),
            "AUTH_STALE JWT times are invalid or stale");

  // A token whose signature verified but whose claims failed is not cached: the next
  // check verifies it again.
  Value stale = grant_payload(device_jkt);
  stale.set("exp", kNow);
  const std::string refused = p256.sign(stale);
  const uint64_t mid = grant_signature_cache::verifications();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(error_of(verify_skill_grant(refused, kIssuer, keys, device_jkt, kNow)),
              "AUTH_STALE JWT times are invalid or stale");
  EXPECT_EQ(grant_signature_cache::verifications() - mid, 2u);
  EXPECT_EQ(grant_signature_cache::size(), 1u);
}

TEST_F(GrantTokenTest, CacheEmptiesWholeAtCapacity) {
  grant_signature_cache::clear();
  for (int i = 0; i < 4097; ++i) {
    Value p = grant_payload(device_jkt);
    p.set("jti", "grant-" + std::to_string(i));
    ASSERT_EQ(error_of(verify_skill_grant(p256.sign(p), kIssuer, keys, device_jkt, kNow)), "ok");
    if (i == 4095) {
      EXPECT_EQ(grant_signature_cache::size(), 4096u);
    }
  }
  EXPECT_EQ(grant_signature_cache::size(), 1u);
}

TEST_F(GrantTokenTest, PoisonedCacheRefusesEveryToken) {
  const std::string token = p256.sign(grant_payload(device_jkt));
  // Poisoning lasts for the life of the process, so it happens in a child.
  EXPECT_EXIT(
      {
        grant_signature_cache::run_locked([] { throw std::runtime_error("failed while holding the lock"); });
        auto r = verify_skill_grant(token, kIssuer, keys, device_jkt, kNow);
        std::exit(error_of(r) == "AUTHORIZATION_REQUIRED signature cache poisoned" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GrantTokenTest, ConcurrentChecksAgree) {
  grant_signature_cache::clear();
  const std::string token = p256.sign(grant_payload(device_jkt));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (std::holds_alternative<SkillGrantClaims>(verify_skill_grant(token, kIssuer, keys, device_jkt, kNow))) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_EQ(grant_signature_cache::size(), 1u);
}

TEST(JwtBase64url, DecodesStrictly) {
  const struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""}, {"YQ", "a"}, {"YWI", "ab"}, {"YWJj", "abc"}, {"_-8", "\xFF\xEF"},
      {"YQ==", nullptr}, {"YR", nullptr} /* trailing bits */, {"Y", nullptr}, {"a+b/", nullptr}, {"YW J", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decode_jwt_base64url(c.in);
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<SkillError>(r));
      EXPECT_EQ(std::get<SkillError>(r).message, "invalid JWT base64url");
    }
  }
}

TEST(JsonAccessors, ReadIntegersWithinTheSignedRange) {
  auto v = records::parse_value(R"({"a":-9223372036854775808,"b":9223372036854775807,"c":9223372036854775808,
                                   "d":1.0,"e":"1","s":"t","n":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<int64_t>(json_object_get_i64(*v, "a")), INT64_MIN);
  EXPECT_EQ(std::get<int64_t>(json_object_get_i64(*v, "b")), INT64_MAX);
  for (const char* name : {"c", "d", "e", "missing"}) {
    auto r = json_object_get_i64(*v, name);
    ASSERT_TRUE(std::holds_alternative<SkillError>(r)) << name;
    EXPECT_EQ(std::get<SkillError>(r).message, std::string(name) + " must be an integer");
  }
  EXPECT_EQ(std::get<std::string>(json_require_str_field(*v, "s")), "t");
  EXPECT_EQ(std::get<SkillError>(json_require_str_field(*v, "n")).message, "n must be a string");
  EXPECT_EQ(std::get<SkillError>(json_require_str_field(Value(Value::Array{}), "s")).message, "s must be a string");
}

// Cut and random tokens are refused with an error, never a crash or an acceptance.
TEST_F(GrantTokenTest, CutAndRandomTokensAreRefused) {
  const std::string token = p256.sign(grant_payload(device_jkt));
  for (size_t n = 0; n < token.size(); ++n)
    EXPECT_NE(error_of(verify_skill_grant(token.substr(0, n), kIssuer, keys, device_jkt, kNow)), "ok") << n;
  std::mt19937 rng(11);
  const std::string alphabet = "AaZz09-_.=+/{}\"";
  for (int i = 0; i < 3000; ++i) {
    std::string t = token;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) t[rng() % t.size()] = alphabet[rng() % alphabet.size()];
    if (t == token) continue;
    // Two base64url texts can decode to the same bytes only through trailing bits,
    // which are refused, so every change must fail.
    EXPECT_NE(error_of(verify_skill_grant(t, kIssuer, keys, device_jkt, kNow)), "ok") << t;
  }
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    for (size_t n = rng() % 200; n > 0; --n) t.push_back(static_cast<char>(rng() % 256));
    EXPECT_NE(error_of(verify_skill_grant(t, kIssuer, keys, device_jkt, kNow)), "ok");
  }
}

}  // namespace
}  // namespace brisel::skills
