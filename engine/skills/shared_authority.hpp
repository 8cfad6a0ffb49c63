// What the engine keeps about the outside sharing authority: the one explicit binding of
// the local identity to the authority's canonical user, the authority's public keys with
// its latest signed epochs snapshot, and one admitted grant token per shared scope; and
// the decision whether a shared scope and action are authorized through those.
//
//   bind_shared_identity(db, {issuer, surface, device_jkt}, canonical_user);
//   auto claims = authorize_with_shared_grant(db, scope, "replicate");
//
// Personal skills never need any of it: without a binding only shared scopes are refused.
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/skill_records.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/grant_token.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::skills {

// Success is an empty optional.
using SkillCheck = std::optional<SkillError>;

inline constexpr std::string_view kEpochsAudience = "brisel-skills-epochs-v1";
inline constexpr std::string_view kEpochsPurpose = "skill_epochs";

// The device context the authority verified at enrollment (issuer origin, surface name,
// thumbprint of the device key).
struct EnrolledIdentity {
  std::string issuer;
  std::string surface;
  std::string device_jkt;
};

struct SharedBinding {
  std::string local_user_id;
  std::string issuer;
  std::string surface;
  std::string canonical_user;
  std::string device_jkt;
};

struct SharedAuthority {
  SharedBinding binding;
  records::Value keys;      // the JSON array of issuer keys
  records::Value snapshot;  // the verified claims of the epochs snapshot
};

// The five sharing tables (IF NOT EXISTS). DB_ERROR "database error: ..." on failure.
SkillCheck create_sharing_tables(base::sqlite::Database& db);

// A scope object's string member, else INVALID_ARGUMENT "scope.<name> must be a string".
SkillResult<std::string> scope_member_str(const records::Value& object, std::string_view name);

// IDENTITY_BINDING_CONFLICT "shared identity not bound; ..." without a row.
SkillResult<SharedBinding> load_shared_binding(base::sqlite::Database& db);

// Links the local identity to `canonical_user` once, in one immediate transaction; an
// equal repetition changes nothing, any other value is IDENTITY_BINDING_CONFLICT and
// leaves the database as it was. Returns the bind reply object.
SkillResult<records::Value> bind_shared_identity(base::sqlite::Database& db, const EnrolledIdentity& context,
                                                 std::string_view canonical_user);

// The snapshot token's claims after the pinned-token checks, the key set digest and
// the validity members.
SkillResult<records::Value> verify_epoch_snapshot(std::string_view token, std::string_view issuer,
                                                  const records::Value& keys, int64_t now);
SkillResult<std::vector<records::SkillScope>> snapshot_authority_scopes(const records::Value& snapshot);

// Binding, stored keys and snapshot, verified at the current time and matched to the
// binding's user and device.
SkillResult<SharedAuthority> load_shared_authority(base::sqlite::Database& db);
// The same for a binding the caller has already read.
SkillResult<SharedAuthority> load_shared_authority(base::sqlite::Database& db, SharedBinding binding);
SkillResult<std::string> load_scope_grant_token(base::sqlite::Database& db, const records::SkillScope& scope);

// GRANT_REVOKED when the grant's scope or parent epochs differ from the snapshot's.
SkillCheck check_grant_against_epochs(const SkillGrantClaims& grant, const records::Value& snapshot);
// AUTH_STALE "shared authority expired" at or after the grant's exp or the snapshot's
// valid_until; otherwise the epoch check.
SkillCheck check_shared_authority_valid(const SkillGrantClaims& grant, const records::Value& snapshot, int64_t now);

// The verified grant of `scope` that allows `action` for the bound user and device.
SkillResult<SkillGrantClaims> authorize_with_shared_grant(base::sqlite::Database& db,
                                                          const records::SkillScope& scope, std::string_view action);
// The same for a caller, who must be the bound local user.
SkillCheck authorize_shared_scope_action(std::string_view caller_user_id, base::sqlite::Database& db,
                                         const records::SkillScope& scope, std::string_view action);

// Current Unix time in seconds.
int64_t unix_now();

}  // namespace brisel::skills
