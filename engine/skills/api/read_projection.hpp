// What every read of the skill library shows of one package revision (the metadata
// projection), and the rules the read verbs share: the selector a request names, the
// revision a read uses when none is named, which of several same-named packages wins, and
// the read receipt a completed definition read leaves.
//
//   TRY_ASSIGN(uri, api::parse_skill_selector(request));
//   TRY_ASSIGN(projection, api::build_metadata_projection(db, uri.scope, uri.slug, uri.revision));
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/api/context_handles.hpp"
#include "engine/skills/skill_uri.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisel::skills::api {

// "active", "conflicted", "deleted", "deleted_conflict".
std::string_view head_state_name(store::HeadState state);

// selector.uri parsed; a string selector.revision replaces the URI's revision.
// INVALID_ARGUMENT "selector.uri is required".
SkillResult<SkillUri> parse_skill_selector(const records::Value& request);

// The revision a read of the package uses: the explicit one (it must be a content revision
// of this package), else the single current head.
SkillResult<std::string> resolve_package_revision(base::sqlite::Database& db, std::string_view package_id,
                                                  const std::optional<std::string>& revision);

// The projection, or nothing when the scope has no package of that name.
SkillResult<std::optional<records::Value>> build_metadata_projection(base::sqlite::Database& db,
                                                                     const records::SkillScope& scope,
                                                                     std::string_view slug,
                                                                     const std::optional<std::string>& revision);

// 0 project, 1 personal, 2 anything else; the lower wins.
int scope_kind_precedence(std::string_view kind);
int projection_scope_precedence(const records::Value& projection);

// One projection per name (ascending), the losers listed under the winner's "shadowed".
std::vector<records::Value> resolve_effective_projections(const std::vector<records::Value>& projections);

// Records a complete read; answers the "receipt_..." id.
SkillResult<std::string> insert_skill_read_receipt(base::sqlite::Database& db, const ContextHandle& caller,
                                                   std::string_view package_id, std::string_view uri,
                                                   std::string_view revision);

}  // namespace brisel::skills::api
