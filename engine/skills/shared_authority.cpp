#include "engine/skills/shared_authority.hpp"

#include "base/digest.hpp"
#include "base/time.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/store/device_key.hpp"
#include "engine/store/schema_steps.hpp"

#include <chrono>

namespace brisel::skills {

namespace {

using records::Value;

SkillError db_error(const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, "database error: " + e.message);
}
SkillError auth_required(std::string m) { return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, std::move(m)); }
SkillError binding_conflict(std::string m) {
  return SkillError::make(SkillErrorCode::IDENTITY_BINDING_CONFLICT, std::move(m));
}

template <typename T>
const SkillError* failed(const SkillResult<T>& r) {
  return std::get_if<SkillError>(&r);
}

std::string rfc3339_now() {
  std::string text = base::time::iso8601_us(base::time::now());
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

}  // namespace

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SkillCheck create_sharing_tables(base::sqlite::Database& db) {
  if (auto r = store::create_skill_sharing_tables(db); !r) return db_error(r.error());
  return std::nullopt;
}

SkillResult<std::string> scope_member_str(const Value& object, std::string_view name) {
  const Value* m = object.is_object() ? object.find(name) : nullptr;
  if (!m || !m->is_string())
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "scope." + std::string(name) + " must be a string");
  return m->as_string();
}

SkillResult<SharedBinding> load_shared_binding(base::sqlite::Database& db) {
  auto st = db.prepare(
      "SELECT local_user_id,issuer,surface,canonical_user,device_jkt FROM skill_shared_binding WHERE singleton=1");
  if (!st) return db_error(st.error());
  auto row = st->step();
  if (!row) return db_error(row.error());
  if (!*row)
    return binding_conflict(
        "shared identity not bound; discover then explicitly bind the canonical user; personal identity remains "
        "unchanged");
  return SharedBinding{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                       st->column_text(4)};
}

SkillResult<Value> bind_shared_identity(base::sqlite::Database& db, const EnrolledIdentity& context,
                                        std::string_view canonical_user) {
  auto local = load_local_identity(db);
  if (auto* e = failed(local)) return *e;
  const auto& identity = std::get<std::optional<LocalIdentity>>(local);
  if (!identity) return SkillError::make(SkillErrorCode::IDENTITY_REQUIRED, "initialize local identity first");
  const std::string& user = identity->user_id;

  auto tx = db.begin();
  if (!tx) return db_error(tx.error());  // nothing was written; the destructor rolls back otherwise
  {
    auto st = db.prepare(
        "SELECT local_user_id,issuer,surface,canonical_user,device_jkt FROM skill_shared_binding WHERE singleton=1");
    if (!st) return db_error(st.error());
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (*row && (st->column_text(0) != user || st->column_text(1) != context.issuer ||
                 st->column_text(2) != context.surface || st->column_text(3) != canonical_user ||
                 st->column_text(4) != context.device_jkt))
      return binding_conflict("retained local identity or enrolled device differs from the shared binding");
  }
  {
    auto st = db.prepare("SELECT user_id FROM skill_identities WHERE issuer=?1 AND subject=?2");
    if (!st) return db_error(st.error());
    if (auto r = st->bind_all(context.issuer, context.surface); !r) return db_error(r.error());
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (*row && st->column_text(0) != user)
      return binding_conflict("issuer subject already linked to another local identity");
  }
  if (auto r = db.exec("INSERT INTO skill_shared_binding VALUES(1,?1,?2,?3,?4,?5) ON CONFLICT(singleton) DO NOTHING",
                       user, context.issuer, context.surface, canonical_user, context.device_jkt);
      !r)
    return db_error(r.error());
  if (auto r = db.exec("INSERT INTO skill_identities VALUES(?1,?2,?3,?4) ON CONFLICT(issuer,subject) DO NOTHING",
                       context.issuer, context.surface, user, rfc3339_now());
      !r)
    return db_error(r.error());
  if (auto r = tx->commit(); !r) return db_error(r.error());

  Value reply = Value::object();
  reply.set("local_user_id", user);
  reply.set("canonical_user", canonical_user);
  reply.set("device_jkt", context.device_jkt);
  reply.set("personal_packages_preserved", true);
  return reply;
}

SkillResult<Value> verify_epoch_snapshot(std::string_view token, std::string_view issuer, const Value& keys,
                                         int64_t now) {
  auto verified = verify_pinned_jws(token, issuer, kEpochsAudience, kEpochsPurpose, keys, now);
  if (auto* e = failed(verified)) return *e;
  Value claims = std::move(std::get<Value>(verified));
  auto canonical = encode_canonical_skill_json(keys);
  if (auto* e = failed(canonical)) return *e;
  const auto digest = base::digest::sha256_bytes(std::get<std::string>(canonical));
  const std::string keyset = store::base64url_encode(std::span<const uint8_t>(digest.data(), digest.size()));
  const Value* claimed = claims.find("keyset_digest");
  const Value* issued_at = claims.find("issued_at");
  const Value* valid_until = claims.find("valid_until");
  if (!claimed || !claimed->is_string() || claimed->as_string() != keyset || !issued_at ||
      *issued_at != claims["iat"] || !valid_until || *valid_until != claims["exp"])
    return auth_required("epoch snapshot keyset or validity mismatch");
  const Value* scopes = claims.find("scopes");
  if (!scopes || !scopes->is_array()) return auth_required("snapshot scopes required");
  return claims;
}

SkillResult<std::vector<records::SkillScope>> snapshot_authority_scopes(const Value& snapshot) {
  const Value* scopes = snapshot.find("scopes");
  if (!scopes || !scopes->is_array()) return auth_required("authority scopes required");
  std::vector<records::SkillScope> out;
  for (const auto& entry : scopes->as_array()) {
    auto text = json_require_str_field(entry, "scope");
    if (auto* e = failed(text)) return *e;
    auto scope = parse_skill_scope(std::get<std::string>(text));
    if (auto* e = failed(scope)) return *e;
    out.push_back(std::move(std::get<records::SkillScope>(scope)));
  }
  return out;
}

SkillResult<SharedAuthority> load_shared_authority(base::sqlite::Database& db) {
  auto binding = load_shared_binding(db);
  if (auto* e = failed(binding)) return *e;
  return load_shared_authority(db, std::move(std::get<SharedBinding>(binding)));
}

SkillResult<SharedAuthority> load_shared_authority(base::sqlite::Database& db, SharedBinding binding) {
  SharedAuthority authority{std::move(binding), Value(), Value()};
  std::string keys_json, snapshot;
  {
    auto st = db.prepare("SELECT keys_json,snapshot FROM skill_shared_authority WHERE singleton=1");
    if (!st) return db_error(st.error());
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) return SkillError::make(SkillErrorCode::AUTH_STALE, "refresh shared authority first");
    keys_json = st->column_text(0);
    snapshot = st->column_text(1);
  }
  auto keys = records::parse_value(keys_json);
  if (!keys) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: " + keys.error().message);
  if (!keys->is_array())
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: the issuer keys must be an array");
  authority.keys = std::move(*keys);
  auto claims = verify_epoch_snapshot(snapshot, authority.binding.issuer, authority.keys, unix_now());
  if (auto* e = failed(claims)) return *e;
  authority.snapshot = std::move(std::get<Value>(claims));
  const Value* sub = authority.snapshot.find("sub");
  const Value* cnf = authority.snapshot.find("cnf");
  const Value* jkt = cnf && cnf->is_object() ? cnf->find("jkt") : nullptr;
  if (!sub || !sub->is_string() || sub->as_string() != authority.binding.canonical_user || !jkt ||
      !jkt->is_string() || jkt->as_string() != authority.binding.device_jkt)
    return auth_required("cached snapshot belongs to another binding");
  return authority;
}

SkillResult<std::string> load_scope_grant_token(base::sqlite::Database& db, const records::SkillScope& scope) {
  auto st = db.prepare("SELECT token FROM skill_shared_grants WHERE scope=?1");
  if (!st) return db_error(st.error());
  if (auto r = st->bind(1, scope_text(scope)); !r) return db_error(r.error());
  auto row = st->step();
  if (!row) return db_error(row.error());
  if (!*row) return auth_required("scope has no admitted grant");
  return st->column_text(0);
}

SkillCheck check_grant_against_epochs(const SkillGrantClaims& grant, const Value& snapshot) {
  const Value* scopes = snapshot.find("scopes");
  if (!scopes || !scopes->is_array()) return auth_required("snapshot scopes missing");
  const SkillError revoked =
      SkillError::make(SkillErrorCode::GRANT_REVOKED, "scope or parent epoch differs from current authority");
  const std::string wanted = grant.scope_kind + ":" + grant.scope_id;
  const Value* entry = nullptr;
  size_t matches = 0;
  for (const auto& e : scopes->as_array()) {
    const Value* s = e.is_object() ? e.find("scope") : nullptr;
    if (s && s->is_string() && s->as_string() == wanted) {
      entry = &e;
      ++matches;
    }
  }
  if (matches != 1) return revoked;
  auto epoch = json_object_get_i64(*entry, "acl_epoch");
  if (failed(epoch) || std::get<int64_t>(epoch) != grant.acl_epoch) return revoked;
  const Value* parent_id = entry->find("parent_team_id");
  if (parent_id && parent_id->is_string()) {
    if (!grant.parent_team_id || *grant.parent_team_id != parent_id->as_string()) return revoked;
  } else if (grant.parent_team_id) {
    return revoked;
  }
  auto parent_epoch = json_object_get_i64(*entry, "parent_team_epoch");
  if (!failed(parent_epoch)) {
    if (!grant.parent_team_epoch || *grant.parent_team_epoch != std::get<int64_t>(parent_epoch)) return revoked;
  } else if (grant.parent_team_id) {
    return revoked;
  }
  return std::nullopt;
}

SkillCheck check_shared_authority_valid(const SkillGrantClaims& grant, const Value& snapshot, int64_t now) {
  const SkillError expired = SkillError::make(SkillErrorCode::AUTH_STALE, "shared authority expired");
  if (now >= grant.exp) return expired;
  auto valid_until = json_object_get_i64(snapshot, "valid_until");
  if (failed(valid_until)) return auth_required("valid_until must be an integer");
  if (now >= std::get<int64_t>(valid_until)) return expired;
  return check_grant_against_epochs(grant, snapshot);
}

namespace {

// The grant check of authorize_with_shared_grant on an authority already loaded.
SkillResult<SkillGrantClaims> authorize_through(base::sqlite::Database& db, const SharedAuthority& a,
                                                const records::SkillScope& scope, std::string_view action) {
  auto token = load_scope_grant_token(db, scope);
  if (auto* e = failed(token)) return *e;
  const auto& b = a.binding;
  const int64_t now = unix_now();
  auto grant = verify_skill_grant(std::get<std::string>(token), b.issuer, a.keys, b.device_jkt, now);
  if (auto* e = failed(grant)) return *e;
  auto& claims = std::get<SkillGrantClaims>(grant);
  if (claims.subject != b.canonical_user || claims.scope_kind != scope_kind_name(scope) ||
      claims.scope_id != scope_id(scope) || !claims.allows(action))
    return auth_required("exact scope/action absent from bound grant");
  if (auto e = check_shared_authority_valid(claims, a.snapshot, now)) return *e;
  return std::move(claims);
}

}  // namespace

SkillResult<SkillGrantClaims> authorize_with_shared_grant(base::sqlite::Database& db, const records::SkillScope& scope,
                                                          std::string_view action) {
  auto authority = load_shared_authority(db);
  if (auto* e = failed(authority)) return *e;
  return authorize_through(db, std::get<SharedAuthority>(authority), scope, action);
}

SkillCheck authorize_shared_scope_action(std::string_view caller_user_id, base::sqlite::Database& db,
                                         const records::SkillScope& scope, std::string_view action) {
  auto binding = load_shared_binding(db);
  if (auto* e = failed(binding)) return *e;
  if (std::get<SharedBinding>(binding).local_user_id != caller_user_id)
    return auth_required("context differs from explicitly linked local identity");
  auto authority = load_shared_authority(db, std::move(std::get<SharedBinding>(binding)));
  if (auto* e = failed(authority)) return *e;
  auto grant = authorize_through(db, std::get<SharedAuthority>(authority), scope, action);
  if (auto* e = failed(grant)) return *e;
  return std::nullopt;
}

}  // namespace brisel::skills
