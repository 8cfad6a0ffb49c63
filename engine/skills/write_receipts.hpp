// The two checks that protect a patch's base: a definition patch must name a read
// receipt (or a skill load) by which the same user and device read the complete
// definition of exactly the base revision; a file patch that changes SKILL.md must keep
// the skill's name and needs the host's policy-edit consent to change frontmatter other
// than the description. Both only read.
#pragma once

#include "engine/skills/skill_writer.hpp"

#include <string_view>

namespace brisel::skills {

SkillCheck validate_base_read_receipt(base::sqlite::Database& db, const WriterIdentity& identity,
                                      const records::SkillScope& scope, std::string_view name,
                                      std::string_view base_package, std::string_view base_revision,
                                      std::string_view receipt_id);

SkillCheck guard_file_patch_definition(std::string_view name, std::string_view base_skill_md,
                                       std::string_view new_skill_md, bool policy_edit_consent);

// BLAKE3 under "brisel.skill.context.v1" of "{user_id}|{device_id}".
std::string caller_context_digest(const LocalIdentity& identity);

}  // namespace brisel::skills
