#include "engine/skills/local_identity.hpp"

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/records/skill_records.hpp"

namespace brisel::skills {

namespace {
using store::SkillError;
using store::SkillErrorCode;
}  // namespace

bool is_device_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

store::SkillResult<std::optional<LocalIdentity>> load_local_identity(base::sqlite::Database& db) {
  auto fail = [](const base::Error& e) {
    return SkillError::make(SkillErrorCode::DB_ERROR, "identity read failed: " + e.message);
  };
  auto st = db.prepare("SELECT user_id, device_id, display_name FROM skill_local_identity WHERE singleton=1");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LocalIdentity>();
  LocalIdentity identity{st->column_text(0), st->column_text(1), st->column_text(2)};
  if (!records::check_user_id(identity.user_id).empty())
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid user identifier");
  if (!is_device_identifier(identity.device_id))
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid device identifier");
  return std::optional<LocalIdentity>(std::move(identity));
}

store::SkillResult<InitializedIdentity> init_local_identity(
    base::sqlite::Database& db, std::string_view display_name,
    const std::function<store::SkillResult<std::string>()>& derive_device_id) {
  auto existing = load_local_identity(db);
  if (auto* e = std::get_if<SkillError>(&existing)) return *e;
  if (auto& found = std::get<std::optional<LocalIdentity>>(existing)) return InitializedIdentity{*found, false};
  LocalIdentity identity;
  identity.user_id = "usr_" + base::Uuid::v4().str();
  auto device = derive_device_id();
  if (auto* e = std::get_if<SkillError>(&device)) return *e;
  identity.device_id = std::get<std::string>(device);
  identity.display_name = std::string(display_name);
  if (auto r = db.exec("INSERT INTO skill_local_identity (singleton, user_id, device_id, display_name, created_at) "
                       "VALUES (1, ?1, ?2, ?3, ?4)",
                       identity.user_id, identity.device_id, identity.display_name,
                       base::time::iso8601_us(base::time::now()));
      !r)
    return SkillError::make(SkillErrorCode::DB_ERROR, "identity init failed: " + r.error().message);
  return InitializedIdentity{std::move(identity), true};
}

}  // namespace brisel::skills
