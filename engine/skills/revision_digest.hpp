// Two computations on a package revision that every writer and reader must agree on: the
// revision digest (its identity) and the scope that owns it.
//
//   auto digest = skills::revision_digest(revision);   // "blake3:..." or a SkillError
//   auto scope = skills::revision_scope(revision);     // records::SkillScope
#pragma once

#include "engine/records/skill_records.hpp"
#include "engine/skills/skill_uri.hpp"

namespace brisel::skills {

// BLAKE3 under "brisel.skill.revision.v1" over the canonical JSON of the revision with its
// parents sorted by bytes (repeats kept) and, for a tombstone, "manifest_digest" null.
SkillResult<Digest> revision_digest(const records::PackageRevision& revision);

// The scope named by the revision's scope_kind and scope_id, with the scope reader's
// errors ("unknown scope kind '{kind}'", identifier errors).
SkillResult<records::SkillScope> revision_scope(const records::PackageRevision& revision);

}  // namespace brisel::skills
