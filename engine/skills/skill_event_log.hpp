// What admission of shared skill events asks of the skill event log: whether one revision
// descends from another, the derivative job of a new revision, the search rows of a
// skill, and the sleep marks of the local skills reviewed together with a changed one.
//
//   bool below = std::get<bool>(revision_is_ancestor(db, old_head, new_digest));
//   mark_related_skills_dirty(db, scope, "deploy");
#pragma once

#include "engine/skills/check_helpers.hpp"
#include "engine/skills/revision_digest.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

// True when `target` is `start` or one of its ancestors: a depth-first walk over stored
// parents with a visited set. AUTHORIZATION_REQUIRED "ancestry revision missing" when
// the walk meets a revision that is not stored.
SkillResult<bool> revision_is_ancestor(base::sqlite::Database& db, std::string_view target, std::string_view start);

// Derivative rows of a revision whose file texts are still to come, and its queued
// 'derivatives' job; returns the job id.
SkillResult<std::string> queue_revision_derivatives(base::sqlite::Database& db, std::string_view package_id,
                                                    std::string_view revision, std::string_view time);

struct SearchDoc {
  std::string path, kind, text;
};
// Replaces each document's row (same uri, revision, path and kind).
SkillCheck write_skill_search_rows(base::sqlite::Database& db, std::string_view uri, std::string_view revision,
                                   const std::vector<SearchDoc>& docs);

// Team scopes, projects owned by a team and projects not registered here.
SkillResult<bool> scope_is_shared(base::sqlite::Database& db, const records::SkillScope& scope);

// Queues a local package for the sleep pass; changes made by the pass itself
// ("skill-sleep:..." reasons) and shared scopes are left alone.
SkillCheck mark_skill_sleep_dirty(base::sqlite::Database& db, const records::SkillScope& scope,
                                  std::string_view package_id, std::string_view revision, std::string_view reason,
                                  int64_t now);
// Marks the local skills reviewed together with the changed one (scope, slug).
SkillCheck mark_related_skills_dirty(base::sqlite::Database& db, const records::SkillScope& scope,
                                     std::string_view slug, int64_t now);

}  // namespace brisel::skills
