#include "engine/skills/scope_authorization.hpp"

namespace brisel::skills {

namespace {
SkillError db_failure(std::string_view prefix, const base::Error& e) {
  return skill_error(SkillErrorCode::DB_ERROR, std::string(prefix) + e.message);
}

}  // namespace

SkillResult<std::optional<SkillProject>> load_skill_project(base::sqlite::Database& db, std::string_view project_id) {
  auto st = db.prepare("SELECT display_name, owner_kind, owner_id, acl_epoch FROM skill_projects WHERE project_id=?1");
  if (!st) return db_failure("project read failed: ", st.error());
  if (auto r = st->bind(1, project_id); !r) return db_failure("project read failed: ", r.error());
  auto row = st->step();
  if (!row) return db_failure("project read failed: ", row.error());
  if (!*row) return std::optional<SkillProject>();
  const int64_t epoch = st->column_int64(3);
  SkillProject p{st->column_text(0), st->column_text(1), st->column_text(2),
                 epoch < 0 ? 0 - static_cast<uint64_t>(epoch) : static_cast<uint64_t>(epoch)};
  if (p.owner_kind == "user") {
    if (!records::check_user_id(p.owner_id).empty())
      return skill_error(SkillErrorCode::INVALID_ARGUMENT, "invalid user identifier");
  } else if (p.owner_kind == "team") {
    if (!records::check_team_id(p.owner_id).empty())
      return skill_error(SkillErrorCode::INVALID_ARGUMENT, "invalid team identifier");
  } else {
    return skill_error(SkillErrorCode::DB_ERROR,
                       "project " + std::string(project_id) + " has unknown owner kind '" + p.owner_kind + "'");
  }
  return std::optional<SkillProject>(std::move(p));
}

SkillCheck authorize_skill_scope(const LocalIdentity& identity, base::sqlite::Database& db,
                                 const records::SkillScope& scope, std::string_view action) {
  if (scope_kind_name(scope) == "personal") {
    if (scope_id(scope) == identity.user_id) return std::nullopt;
    return authorization_required("scope not authorized for this identity");
  }
  if (scope_kind_name(scope) == "team") return authorize_shared_scope_action(identity.user_id, db, scope, action);
  auto project = load_skill_project(db, scope_id(scope));
  if (auto* e = std::get_if<SkillError>(&project)) return *e;
  const auto& p = std::get<std::optional<SkillProject>>(project);
  if (!p || p->owner_kind == "team") return authorize_shared_scope_action(identity.user_id, db, scope, action);
  if (p->owner_id == identity.user_id) return std::nullopt;
  return authorization_required("private project belongs to another user");
}

}  // namespace brisel::skills
