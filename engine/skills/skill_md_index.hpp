// What the store indexes for one content revision from its SKILL.md: the metadata card
// row and the text of its "metadata" search row. The store's schema backfill reads
// stored revisions through this (the brisel executable registers it as the reader hook).
//
//   auto rows = skills::skill_md_index_rows("review", skill_md_bytes);
//   // rows->metadata_json -> skill_revision_metadata, rows->search_text -> skill_search_fts
#pragma once

#include "engine/skills/skill_scope.hpp"

#include <string>
#include <string_view>

namespace brisel::skills {

struct SkillMdIndexRows {
  std::string metadata_json;  // the metadata card, compact JSON in its declared member order
  std::string name;           // the definition's name and description
  std::string description;
  std::string search_text;    // "{name} {description}"
};

// FORMAT_INVALID "stored skill bytes are not UTF-8", or the frontmatter and card errors.
SkillResult<SkillMdIndexRows> skill_md_index_rows(std::string_view slug, std::string_view skill_md_bytes);

}  // namespace brisel::skills
