#include "engine/skills/local_identity.hpp"

namespace brisel::skills {

store::SkillResult<std::optional<LocalIdentity>> load_local_identity(base::sqlite::Database& db) {
  auto fail = [](const base::Error& e) {
    return store::SkillError::make(store::SkillErrorCode::DB_ERROR, "database error: " + e.message);
  };
  auto st = db.prepare("SELECT user_id, device_id, display_name FROM skill_local_identity WHERE singleton=1");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LocalIdentity>();
  return std::optional<LocalIdentity>(LocalIdentity{st->column_text(0), st->column_text(1), st->column_text(2)});
}

}  // namespace brisel::skills
