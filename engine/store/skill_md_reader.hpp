// The hook through which the store indexes the SKILL.md of stored skill revisions when it
// upgrades an older database. The store cannot read SKILL.md itself (the frontmatter
// parser and the metadata-card rules live in engine/skills, which builds on the store),
// so the program installs a reader once, before it opens any store:
//
//   brisel::store::set_skill_md_reader([](std::string_view slug, std::string_view text)
//       -> std::variant<brisel::store::SkillMdCard, brisel::store::SkillError> { ... });
//
// Without a reader, a store whose stored revisions still need indexing refuses to finish
// that upgrade (and stays at the older version) instead of marking it done unindexed.
#pragma once

#include "engine/store/skill_error.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel::store {

// What the store indexes for one SKILL.md.
struct SkillMdCard {
  std::string metadata_json;  // the metadata card as JSON text, stored as is
  std::string search_text;    // the "metadata" search row: "<name> <description>"
};

// Reads the SKILL.md text (valid UTF-8) of the package named `slug`. A refusal (not a
// valid SKILL.md, a name that differs from the slug, ...) fails the upgrade with its
// code and message.
using SkillMdReader = std::function<std::variant<SkillMdCard, SkillError>(std::string_view slug,
                                                                         std::string_view skill_md)>;

// Installs the reader for every store the process opens afterwards; an empty function
// removes it. Safe to call from any thread.
void set_skill_md_reader(SkillMdReader reader);
// The installed reader (empty when none).
SkillMdReader skill_md_reader();

}  // namespace brisel::store
