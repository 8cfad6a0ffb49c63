#include "engine/skills/sharing_state.hpp"

#include "engine/skills/local_identity.hpp"
#include "engine/skills/skill_scope.hpp"

namespace brisel::skills::sharing_state {

namespace {

SkillError auth_required(std::string m) { return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, std::move(m)); }

template <typename T>
const SkillError* failed(const SkillResult<T>& r) {
  return std::get_if<SkillError>(&r);
}

}  // namespace

SkillResult<Binding> load_bound_shared_binding(base::sqlite::Database& db) {
  auto row = load_shared_binding(db);
  if (auto* e = failed(row)) return *e;
  auto& r = std::get<SharedBinding>(row);
  Binding b{std::move(r.local_user_id), std::move(r.issuer), std::move(r.surface), std::move(r.canonical_user),
            std::move(r.device_jkt), {}};
  auto local = load_local_identity(db);
  if (auto* e = failed(local)) return *e;
  const auto& identity = std::get<std::optional<LocalIdentity>>(local);
  if (!identity) return auth_required("bound local identity missing");
  if (identity->user_id != b.local_user_id) return auth_required("shared binding differs from retained local identity");
  b.device_id = identity->device_id;
  return b;
}

SkillCheck State::check_binding(const Binding& expected, base::sqlite::Database& db) {
  auto current = load_bound_shared_binding(db);
  if (auto* e = failed(current)) return *e;
  if (std::get<Binding>(current) != expected)
    return SkillError::make(SkillErrorCode::IDENTITY_BINDING_CONFLICT,
                            "shared binding changed during authority or peer request");
  return std::nullopt;
}

SkillCheck State::admit_context(const Binding& binding, const EnrolledIdentity& enrolled,
                                const records::Value& profile) {
  const records::Value* user = profile.is_object() ? profile.find("user") : nullptr;
  const records::Value* user_id = user && user->is_object() ? user->find("user_id") : nullptr;
  if (enrolled.issuer != binding.issuer || enrolled.surface != binding.surface ||
      enrolled.device_jkt != binding.device_jkt || !user_id || !user_id->is_string() ||
      user_id->as_string() != binding.canonical_user)
    return auth_required("enrolled authority differs from explicit binding");
  return std::nullopt;
}

SkillCheck State::admit_scopes(const Binding& binding, base::sqlite::Database& db,
                               const std::vector<records::SkillScope>& scopes) {
  if (auto e = check_binding(binding, db)) return e;
  if (scopes.empty()) return std::nullopt;
  // The row on disk was just found equal to `binding`: the authority completes that one.
  auto authority = load_shared_authority(
      db, {binding.local_user_id, binding.issuer, binding.surface, binding.canonical_user, binding.device_jkt});
  if (auto* e = failed(authority)) return *e;
  const auto& a = std::get<SharedAuthority>(authority);
  const int64_t now = unix_now();
  for (const auto& scope : scopes) {
    auto token = load_scope_grant_token(db, scope);
    if (auto* e = failed(token)) return *e;
    auto grant = verify_skill_grant(std::get<std::string>(token), binding.issuer, a.keys, binding.device_jkt, now);
    if (auto* e = failed(grant)) return *e;
    const auto& claims = std::get<SkillGrantClaims>(grant);
    if (claims.subject != binding.canonical_user || claims.scope_kind != scope_kind_name(scope) ||
        claims.scope_id != scope_id(scope))
      return auth_required("grant differs from canonical binding or requested scope");
    if (auto e = check_shared_authority_valid(claims, a.snapshot, now)) return e;
  }
  return std::nullopt;
}

records::Value EnrollError::to_event(const EnrollFailure& failure, std::string_view stage) {
  records::Value event = records::Value::object();
  event.set("schema_version", 1);
  event.set("event", "error");
  event.set("stage", stage);
  event.set("code", failure.code);
  event.set("message", failure.message);
  if (failure.remedy) event.set("remedy", *failure.remedy);
  if (failure.status) event.set("status", static_cast<uint64_t>(*failure.status));
  return event;
}

}  // namespace brisel::skills::sharing_state
