#include "engine/skills/revision_resolution.hpp"

#include "engine/store/skill_catalog.hpp"

namespace brisel::skills {

SkillResult<std::string> resolve_package_revision(base::sqlite::Database& db, std::string_view package_id,
                                                  const std::optional<std::string>& revision) {
  store::SkillCatalog catalog(db);
  if (revision) {
    auto stored = catalog.revision(*revision);
    if (auto* e = std::get_if<SkillError>(&stored)) return *e;
    const auto& r = std::get<std::optional<records::PackageRevision>>(stored);
    if (!r || r->package_id != package_id)
      return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, "revision does not belong to this package");
    if (r->kind == records::RevisionKind::tombstone)
      return SkillError::make(SkillErrorCode::PACKAGE_DELETED, "revision is a tombstone");
    return *revision;
  }
  // One read of the heads, classified here, so a writer between two reads cannot leave an
  // "active" package with no head to answer.
  auto heads = catalog.heads(package_id);
  if (auto* e = std::get_if<SkillError>(&heads)) return *e;
  const auto& list = std::get<std::vector<store::SkillHead>>(heads);
  switch (store::head_state(list)) {
    case store::HeadState::conflicted:
    case store::HeadState::deleted_conflict:
      return SkillError::make(SkillErrorCode::PACKAGE_CONFLICTED,
                              "package has multiple heads; select an exact revision to inspect");
    case store::HeadState::deleted:
      return SkillError::make(SkillErrorCode::PACKAGE_DELETED, "package is deleted");
    case store::HeadState::active:
      break;
  }
  return list.front().revision_digest;
}

}  // namespace brisel::skills
