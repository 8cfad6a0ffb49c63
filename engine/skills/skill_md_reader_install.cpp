#include "engine/skills/skill_md_reader_install.hpp"

#include "engine/skills/skill_md_index.hpp"
#include "engine/store/skill_md_reader.hpp"

namespace brisel::skills {

void install_skill_md_reader() {
  store::set_skill_md_reader(
      [](std::string_view slug, std::string_view skill_md) -> std::variant<store::SkillMdCard, SkillError> {
        auto rows = skill_md_index_rows(slug, skill_md);
        if (auto* e = std::get_if<SkillError>(&rows)) return *e;
        auto& r = std::get<SkillMdIndexRows>(rows);
        return store::SkillMdCard{std::move(r.metadata_json), std::move(r.search_text)};
      });
}

}  // namespace brisel::skills
