#include "engine/skills/grant_token.hpp"

#include "base/digest.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/skill_records.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/store/device_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_set>

namespace brisel::skills {

namespace {

using records::Value;

SkillError auth_required(std::string message) {
  return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, std::move(message));
}
SkillError auth_stale(std::string message) { return SkillError::make(SkillErrorCode::AUTH_STALE, std::move(message)); }

template <typename T>
const SkillError* failed(const SkillResult<T>& r) {
  return std::get_if<SkillError>(&r);
}

SkillResult<Value> parse_json(std::string_view text) {
  auto v = records::parse_value(text);
  if (!v) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: " + v.error().message);
  return std::move(*v);
}

bool is_string_equal(const Value* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; }

// ---- signature cache ----

struct CacheKeyHash {
  size_t seed;
  size_t operator()(const base::digest::Bytes32& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h ^ seed;
  }
};

class SignatureCache {
 public:
  static constexpr size_t kCapacity = 4096;

  SignatureCache() : keys_(0, CacheKeyHash{std::random_device{}()}) {}

  // Runs fn under the lock; false when the cache was or became poisoned.
  template <typename Fn>
  bool locked(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      fn(keys_);
    } catch (...) {
      poisoned_ = true;
      return false;
    }
    return true;
  }

  std::atomic<uint64_t> verifications{0};

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_set<base::digest::Bytes32, CacheKeyHash> keys_;
};

SignatureCache& signature_cache() {
  static SignatureCache cache;  // built once, on first use, by whichever thread comes first
  return cache;
}

SkillError cache_poisoned() { return auth_required("signature cache poisoned"); }

// ---- ECDSA ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key of the point (x, y); null when the point is not on the curve.
Pkey public_key(bool p384, const std::string& x, const std::string& y) {
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, p384 ? "P-384" : "P-256", 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) && (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) &&
      EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool on_curve = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!on_curve) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// JWS signatures are exactly r||s; any other length (a DER form included) fails, so
// one signature never has two accepted encodings.
bool ecdsa_verifies(EVP_PKEY* key, bool p384, std::string_view input, const std::string& sig) {
  const size_t n = p384 ? 48 : 32;
  if (sig.size() != 2 * n) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* s = ECDSA_SIG_new();
  if (!s) return false;
  BIGNUM* r = BN_bin2bn(raw, static_cast<int>(n), nullptr);
  BIGNUM* ss = BN_bin2bn(raw + n, static_cast<int>(n), nullptr);
  if (!r || !ss || ECDSA_SIG_set0(s, r, ss) != 1) {
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  if (der_len <= 0) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, p384 ? EVP_sha384() : EVP_sha256(), nullptr, key) > 0 &&
                  EVP_DigestVerify(ctx, der, static_cast<size_t>(der_len),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// The 36-character hyphenated form, 32 bare digits, the braced and the URN forms.
bool is_uuid_text(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto hyphenated = [&](std::string_view t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? t[i] != '-' : !hex(t[i])) return false;
    }
    return true;
  };
  if (s.size() == 32) {
    for (char c : s)
      if (!hex(c)) return false;
    return true;
  }
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.starts_with("urn:uuid:")) return hyphenated(s.substr(9));
  return hyphenated(s);
}

constexpr std::string_view kKnownActions[] = {"read", "write", "publish", "admin", "replicate", "execute"};

}  // namespace

bool SkillGrantClaims::allows(std::string_view action) const {
  for (const auto& a : actions)
    if (a == action) return true;
  return false;
}

SkillResult<std::string> decode_jwt_base64url(std::string_view segment) {
  auto bytes = store::base64url_decode(segment);
  // Non-zero trailing bits give a second spelling of the same bytes: only the one the
  // encoder writes is admitted.
  if (!bytes || store::base64url_encode(*bytes) != segment) return auth_required("invalid JWT base64url");
  return std::string(bytes->begin(), bytes->end());
}

SkillResult<std::string> json_require_str_field(const Value& value, std::string_view name) {
  const Value* m = value.is_object() ? value.find(name) : nullptr;
  if (!m || !m->is_string()) return auth_required(std::string(name) + " must be a string");
  return m->as_string();
}

SkillResult<int64_t> json_object_get_i64(const Value& value, std::string_view name) {
  const Value* m = value.is_object() ? value.find(name) : nullptr;
  if (m && m->type() == Value::Type::negative_integer) return m->as_i64();
  if (m && m->type() == Value::Type::unsigned_integer && m->as_u64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(m->as_u64());
  return auth_required(std::string(name) + " must be an integer");
}

SkillResult<Value> verify_pinned_jws(std::string_view token, std::string_view issuer, std::string_view audience,
                                     std::string_view purpose, const Value& issuer_keys, int64_t now) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return auth_required("token must contain three JWS segments");

  auto header_bytes = decode_jwt_base64url(parts[0]);
  if (auto* e = failed(header_bytes)) return *e;
  auto header = parse_json(std::get<std::string>(header_bytes));
  if (auto* e = failed(header)) return *e;
  const Value& h = std::get<Value>(header);
  const Value* kid = h.is_object() ? h.find("kid") : nullptr;
  if (!kid || !kid->is_string() || kid->as_string().empty()) return auth_required("JWT key id required");
  const Value* alg_v = h.find("alg");
  const bool es256 = is_string_equal(alg_v, "ES256");
  const bool es384 = is_string_equal(alg_v, "ES384");
  if ((!es256 && !es384) || h.find("jku") || h.find("x5u") || h.find("crit"))
    return auth_required("JWT requires ES256 or ES384 and pinned key id without key URLs or extensions");
  const std::string& alg = alg_v->as_string();

  const Value* key = nullptr;
  size_t matches = 0;
  if (issuer_keys.is_array()) {
    for (const auto& k : issuer_keys.as_array()) {
      if (k.is_object() && is_string_equal(k.find("kid"), kid->as_string())) {
        key = &k;
        ++matches;
      }
    }
  }
  if (matches != 1) return auth_stale("issuer key id absent or ambiguous");
  if (!is_string_equal(key->find("kty"), "EC") || !is_string_equal(key->find("crv"), es384 ? "P-384" : "P-256") ||
      !is_string_equal(key->find("alg"), alg) || !is_string_equal(key->find("use"), "sig"))
    return auth_required("issuer key must be a signing key of the token's algorithm");
  auto x_text = json_require_str_field(*key, "x");
  if (auto* e = failed(x_text)) return *e;
  auto x = decode_jwt_base64url(std::get<std::string>(x_text));
  if (auto* e = failed(x)) return *e;
  auto y_text = json_require_str_field(*key, "y");
  if (auto* e = failed(y_text)) return *e;
  auto y = decode_jwt_base64url(std::get<std::string>(y_text));
  if (auto* e = failed(y)) return *e;
  const size_t coord = es384 ? 48 : 32;
  const std::string& xb = std::get<std::string>(x);
  const std::string& yb = std::get<std::string>(y);
  if (xb.size() != coord || yb.size() != coord) return auth_required("invalid issuer key coordinates");

  auto sig = decode_jwt_base64url(parts[2]);
  if (auto* e = failed(sig)) return *e;
  const std::string& sig_bytes = std::get<std::string>(sig);
  const std::string_view signing_input = token.substr(0, parts[0].size() + 1 + parts[1].size());

  base::digest::Blake3 hasher;
  const std::string_view zero("\0", 1);
  for (std::string_view piece : {std::string_view(alg), zero, signing_input, zero, std::string_view(sig_bytes), zero,
                                 std::string_view(xb), std::string_view(yb)})
    hasher.update(piece);
  const base::digest::Bytes32 cache_key = hasher.finish();

  SignatureCache& cache = signature_cache();
  bool cached = false;
  if (!cache.locked([&](auto& keys) { cached = keys.contains(cache_key); })) return cache_poisoned();
  if (!cached) {
    Pkey pkey = public_key(es384, xb, yb);
    if (!pkey) return auth_required("invalid issuer public key");
    cache.verifications.fetch_add(1, std::memory_order_relaxed);
    if (!ecdsa_verifies(pkey.get(), es384, signing_input, sig_bytes)) return auth_required("JWT signature failed");
  }

  auto payload_bytes = decode_jwt_base64url(parts[1]);
  if (auto* e = failed(payload_bytes)) return *e;
  auto payload = parse_json(std::get<std::string>(payload_bytes));
  if (auto* e = failed(payload)) return *e;
  const Value& p = std::get<Value>(payload);
  if (!p.is_object() || !is_string_equal(p.find("iss"), issuer) || !is_string_equal(p.find("aud"), audience) ||
      !is_string_equal(p.find("purpose"), purpose))
    return auth_required("JWT issuer, audience or purpose mismatch");
  auto iat = json_object_get_i64(p, "iat");
  if (auto* e = failed(iat)) return *e;
  auto nbf = json_object_get_i64(p, "nbf");
  if (auto* e = failed(nbf)) return *e;
  auto exp = json_object_get_i64(p, "exp");
  if (auto* e = failed(exp)) return *e;
  const int64_t i = std::get<int64_t>(iat), n = std::get<int64_t>(nbf), x_ = std::get<int64_t>(exp);
  // The lifetime is taken in 128 bits: exp - iat of two extreme 64-bit times overflows.
  const __int128 lifetime = static_cast<__int128>(x_) - static_cast<__int128>(i);
  if (!(lifetime > 0 && lifetime <= 900 && i <= n && n < x_ && n <= now && now < x_ && i <= now))
    return auth_stale("JWT times are invalid or stale");
  auto jti = json_require_str_field(p, "jti");
  if (auto* e = failed(jti)) return *e;
  if (std::get<std::string>(jti).empty()) return auth_required("JWT id required");

  // Only a token that passed every check is remembered, so a cached signature never
  // skips a check of the claims.
  if (!cached) {
    if (!cache.locked([&](auto& keys) {
          if (keys.size() >= SignatureCache::kCapacity) keys.clear();
          keys.insert(cache_key);
        }))
      return cache_poisoned();
  }
  return std::move(std::get<Value>(payload));
}

SkillResult<SkillGrantClaims> verify_skill_grant(std::string_view token, std::string_view issuer,
                                                 const Value& issuer_keys, std::string_view device_jkt, int64_t now) {
  auto verified = verify_pinned_jws(token, issuer, kGrantAudience, kGrantPurpose, issuer_keys, now);
  if (auto* e = failed(verified)) return *e;
  const Value& p = std::get<Value>(verified);
  SkillGrantClaims claims;
  claims.issuer = std::string(issuer);

  const Value* cnf = p.find("cnf");
  if (!cnf || !cnf->is_object()) return auth_required("jkt must be a string");
  auto jkt = json_require_str_field(*cnf, "jkt");
  if (auto* e = failed(jkt)) return *e;
  if (std::get<std::string>(jkt) != device_jkt) return auth_required("grant belongs to another device");
  claims.device_jkt = std::get<std::string>(jkt);

  auto sub = json_require_str_field(p, "sub");
  if (auto* e = failed(sub)) return *e;
  if (!is_uuid_text(std::get<std::string>(sub))) return auth_required("grant subject must be canonical UUID");
  claims.subject = std::get<std::string>(sub);

  auto scope = json_require_str_field(p, "scope");
  if (auto* e = failed(scope)) return *e;
  const std::string& scope_text = std::get<std::string>(scope);
  const size_t colon = scope_text.find(':');
  if (colon == std::string::npos) return auth_required("scope must be kind:id");
  auto parsed = parse_skill_scope(scope_text);
  if (auto* e = failed(parsed)) return *e;
  claims.scope_kind = scope_text.substr(0, colon);
  claims.scope_id = scope_text.substr(colon + 1);

  const Value* actions = p.find("actions");
  if (!actions || !actions->is_array())
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: actions must be an array of strings");
  for (const auto& a : actions->as_array())
    if (!a.is_string())
      return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: actions must be an array of strings");
  for (const auto& a : actions->as_array()) {
    bool known = false;
    for (auto k : kKnownActions) known = known || a.as_string() == k;
    if (!known) return auth_required("grant contains unsupported actions");
    claims.actions.push_back(a.as_string());
  }

  auto epoch = json_object_get_i64(p, "acl_epoch");
  if (auto* e = failed(epoch)) return *e;
  if (std::get<int64_t>(epoch) <= 0) return auth_required("grant epoch must be positive");
  claims.acl_epoch = std::get<int64_t>(epoch);

  std::optional<std::string> parent_id;
  std::optional<int64_t> parent_epoch;
  if (const Value* v = p.find("parent_team_id")) {
    if (!v->is_string()) return auth_required("parent_team_id must be string");
    parent_id = v->as_string();
  }
  if (p.find("parent_team_epoch")) {
    auto e = json_object_get_i64(p, "parent_team_epoch");
    if (failed(e)) return auth_required("parent_team_epoch must be integer");
    parent_epoch = std::get<int64_t>(e);
  }
  if (parent_id && parent_epoch && *parent_epoch > 0) {
    if (auto refusal = records::check_team_id(*parent_id); !refusal.empty()) {
      std::string_view m = refusal;
      if (m.starts_with("INVALID_ARGUMENT: ")) m.remove_prefix(18);
      return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, std::string(m));
    }
    claims.parent_team_id = std::move(parent_id);
    claims.parent_team_epoch = parent_epoch;
  } else if (parent_id || parent_epoch) {
    return auth_required("parent team id and epoch must be bound together");
  }

  claims.iat = std::get<int64_t>(json_object_get_i64(p, "iat"));
  claims.exp = std::get<int64_t>(json_object_get_i64(p, "exp"));
  claims.jti = std::get<std::string>(json_require_str_field(p, "jti"));
  return claims;
}

namespace grant_signature_cache {
size_t size() {
  size_t n = 0;
  signature_cache().locked([&](auto& keys) { n = keys.size(); });
  return n;
}
void clear() {
  signature_cache().locked([](auto& keys) { keys.clear(); });
}
uint64_t verifications() { return signature_cache().verifications.load(); }
void run_locked(const std::function<void()>& fn) {
  signature_cache().locked([&](auto&) { fn(); });
}
}  // namespace grant_signature_cache

}  // namespace brisel::skills
