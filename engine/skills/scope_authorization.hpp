// The local skill identity (the user and device that own this store) and the one
// decision every skill operation asks before it touches a scope: may this identity do
// this action there? Personal scopes and projects owned by the identity's user are
// decided locally; team scopes, team projects and unregistered projects need the
// bound shared grant.
//
//   if (auto refused = authorize_skill_scope(identity, db, scope, "replicate")) return *refused;
#pragma once

#include "engine/skills/check_helpers.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/skills/revision_digest.hpp"

#include <optional>
#include <string>

namespace brisel::skills {

struct SkillProject {
  std::string display_name;
  std::string owner_kind;  // "user" or "team"
  std::string owner_id;
  uint64_t acl_epoch = 1;
};
SkillResult<std::optional<SkillProject>> load_skill_project(base::sqlite::Database& db, std::string_view project_id);

// Nothing when allowed, else the refusal (AUTHORIZATION_REQUIRED "scope not authorized
// for this identity", "private project belongs to another user", or the shared grant's).
SkillCheck authorize_skill_scope(const LocalIdentity& identity, base::sqlite::Database& db,
                                 const records::SkillScope& scope, std::string_view action);

}  // namespace brisel::skills
