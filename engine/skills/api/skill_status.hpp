// The `status` read: the state of one queued skill job (by job id), or of one package (its
// head state, heads and the derivatives built for each head). Writes nothing.
//
//   TRY_ASSIGN(status, api::run_skill_status(db, context, request));
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/api/context_handles.hpp"
#include "engine/skills/skill_scope.hpp"

namespace brisel::skills::api {

SkillResult<records::Value> run_skill_status(base::sqlite::Database& db, const ContextHandle& caller,
                                             const records::Value& request);

}  // namespace brisel::skills::api
