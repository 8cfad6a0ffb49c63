#include "engine/skills/skill_md_index.hpp"

#include "base/utf8.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/metadata_card.hpp"

namespace brisel::skills {

SkillResult<SkillMdIndexRows> skill_md_index_rows(std::string_view slug, std::string_view skill_md_bytes) {
  if (!base::utf8::is_valid(skill_md_bytes))
    return SkillError::make(SkillErrorCode::FORMAT_INVALID, "stored skill bytes are not UTF-8");
  auto fm = parse_skill_frontmatter(skill_md_bytes);
  if (auto* e = std::get_if<SkillError>(&fm)) return *e;
  auto card = parse_skill_definition(slug, std::get<SkillFrontmatter>(fm));
  if (auto* e = std::get_if<SkillError>(&card)) return *e;
  const auto& c = std::get<records::SkillMetadata>(card);
  // Cards indexed from stored revisions keep the card's own member order (its text
  // form), unlike cards the writer stores from the value form with sorted keys.
  return SkillMdIndexRows{records::encode_text(c), c.name, c.description, c.name + " " + c.description};
}

}  // namespace brisel::skills
