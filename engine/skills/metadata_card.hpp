// The level-0 metadata card of a skill: the validated summary (name, description,
// allowed tools, tags, requirements, helpers, maintainer) that search, loads and sharing
// use instead of the whole SKILL.md.
//
//   auto fm = skills::parse_skill_frontmatter(text);
//   auto card = skills::parse_skill_definition("review", std::get<SkillFrontmatter>(fm));
//   std::string json = skills::metadata_card_json(std::get<records::SkillMetadata>(card));
#pragma once

#include "engine/records/skill_records.hpp"
#include "engine/skills/frontmatter.hpp"

#include <string>
#include <string_view>

namespace brisel::skills {

// The foreign agent namespace whose metadata "requires" block must agree with the
// engine's own "metadata.brisel.requires".
inline constexpr std::string_view kForeignMetadataNamespace = "openclaw";

// Builds the card of a SKILL.md whose package is named `slug`; the first failure is
// returned (FORMAT_INVALID, or the name rule's INVALID_ARGUMENT).
SkillResult<records::SkillMetadata> parse_skill_definition(std::string_view slug, const SkillFrontmatter& fm);

// The card's JSON text: compact, members in byte order, "maintainer" only when present.
std::string metadata_card_json(const records::SkillMetadata& card);

// Checks a card that arrived as JSON against the card rules and the expected name and
// returns it serialized again (members other than the card's own are dropped).
// FORMAT_INVALID "L0 metadata card invalid" unless the name rule refuses first.
SkillResult<records::Value> revalidate_metadata_card(const records::Value& card, std::string_view expected_name);

// True for exactly 40 bytes: the 4-byte prefix, then a lowercase hyphenated UUID.
bool is_prefixed_uuid(std::string_view text, std::string_view prefix);

}  // namespace brisel::skills
