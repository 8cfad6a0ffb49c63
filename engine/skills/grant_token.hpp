// Compact JWS tokens signed by the sharing authority under a key the engine already
// holds ("pinned" by key id): the skill access grants of one device, user and scope, and
// the authority's epochs snapshot. A token never carries or names its own key.
//
//   auto payload = verify_pinned_jws(token, issuer, "brisel-skills-epochs-v1", "skill_epochs", keys, now);
//   auto grant = verify_skill_grant(token, issuer, keys, device_jkt, now);
//   if (auto* claims = std::get_if<SkillGrantClaims>(&grant)) use(claims->actions);
//
// Verified signatures are remembered process-wide (at most 4096, emptied whole when
// full), so a stored grant checked again on every authorization costs no ECDSA work.
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/skill_catalog.hpp"
#include "engine/store/skill_error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::skills {

using store::SkillError;
using store::SkillErrorCode;
using store::SkillResult;

inline constexpr std::string_view kGrantAudience = "brisel-skills-v1";
inline constexpr std::string_view kGrantPurpose = "skill_access";

struct SkillGrantClaims {
  std::string issuer;
  std::string subject;     // the canonical user id, as received
  std::string device_jkt;  // thumbprint of the device key the grant is bound to
  std::string scope_kind;
  std::string scope_id;
  std::vector<std::string> actions;
  int64_t acl_epoch = 0;
  std::optional<std::string> parent_team_id;
  std::optional<int64_t> parent_team_epoch;  // set exactly when parent_team_id is
  int64_t iat = 0;
  int64_t exp = 0;
  std::string jti;

  bool allows(std::string_view action) const;
};

// Unpadded base64url; "=" pads, other alphabets and non-zero trailing bits are refused
// (AUTHORIZATION_REQUIRED "invalid JWT base64url").
SkillResult<std::string> decode_jwt_base64url(std::string_view segment);
// A string member of an object, else AUTHORIZATION_REQUIRED "<name> must be a string".
SkillResult<std::string> json_require_str_field(const records::Value& value, std::string_view name);
// An integer member within the signed 64-bit range, else AUTHORIZATION_REQUIRED
// "<name> must be an integer".
SkillResult<int64_t> json_object_get_i64(const records::Value& value, std::string_view name);

// Checks the token's form, its ES256/ES384 signature under the one issuer key named by
// its kid (`issuer_keys` is the JSON array of the authority's public JWKs), the issuer,
// audience and purpose, a lifetime of at most 900 s that covers `now` (no clock skew
// allowance) and a non-empty jti. Returns the payload.
SkillResult<records::Value> verify_pinned_jws(std::string_view token, std::string_view issuer,
                                              std::string_view audience, std::string_view purpose,
                                              const records::Value& issuer_keys, int64_t now);

// verify_pinned_jws for a grant, then its binding to this device, a UUID subject, a
// "kind:id" scope, known actions, a positive acl epoch and a parent team bound together
// with its epoch.
SkillResult<SkillGrantClaims> verify_skill_grant(std::string_view token, std::string_view issuer,
                                                 const records::Value& issuer_keys, std::string_view device_jkt,
                                                 int64_t now);

// The process-wide cache of verified token signatures.
namespace grant_signature_cache {
size_t size();
void clear();
// ECDSA verifications performed by this process (the cache's misses that verified).
uint64_t verifications();
// Runs `fn` while holding the cache's lock. A failure (exception) inside leaves the
// cache poisoned: every later token check answers "signature cache poisoned". Only a
// test has reason to call it directly.
void run_locked(const std::function<void()>& fn);
}  // namespace grant_signature_cache

}  // namespace brisel::skills
