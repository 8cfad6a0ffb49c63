#include "engine/skills/api/skill_status.hpp"

#include "engine/skills/api/read_projection.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/scope_authorization.hpp"
#include "engine/skills/skill_uri.hpp"

namespace brisel::skills::api {

namespace {

using records::Value;

SkillError db_error(std::string prefix, const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, prefix + e.message);
}

SkillResult<Value> job_status(base::sqlite::Database& db, const std::string& job_id) {
  auto st = db.prepare(
      "SELECT package_id, revision_digest, kind, state, attempts, error_json FROM skill_outbox WHERE job_id=?1");
  if (!st) return db_error("job lookup failed: ", st.error());
  if (auto b = st->bind(1, job_id); !b) return db_error("job lookup failed: ", b.error());
  auto row = st->step();
  if (!row) return db_error("job lookup failed: ", row.error());
  if (!*row) return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, "job not found");
  Value result = Value::object();
  result.set("attempts", st->column_int64(4));
  // The stored error stays text: callers get it as written, not re-encoded.
  result.set("error", st->is_null(5) ? Value() : Value(st->column_text(5)));
  result.set("job_id", job_id);
  result.set("kind", st->column_text(2));
  result.set("package_id", st->column_text(0));
  result.set("revision", st->column_text(1));
  result.set("state", st->column_text(3));
  return result;
}

}  // namespace

SkillResult<Value> run_skill_status(base::sqlite::Database& db, const ContextHandle& caller, const Value& request) {
  if (const Value* job = request.find("job_id"); job && job->is_string()) return job_status(db, job->as_string());
  const Value* selector = request.find("selector");
  if (!selector) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "status needs selector or job_id");
  const Value* uri_member = selector->is_object() ? selector->find("uri") : nullptr;
  TRY_ASSIGN(uri, SkillUri::parse(uri_member && uri_member->is_string() ? uri_member->as_string() : ""));
  if (auto refused = authorize_skill_scope(LocalIdentity{caller.user_id, caller.device_id, ""}, db, uri.scope, "read"))
    return *refused;
  store::SkillCatalog catalog(db);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(uri.scope), scope_id(uri.scope), uri.slug));
  if (!package) return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, "skill package not found");
  TRY_ASSIGN(heads, catalog.heads(package->package_id));
  Value derivatives = Value::array();
  Value head_list = Value::array();
  for (const auto& head : heads) {
    head_list.as_array().emplace_back(head.revision_digest);
    auto st = db.prepare("SELECT kind, state FROM skill_derivatives WHERE revision_digest=?1");
    if (!st) return db_error("derivatives lookup failed: ", st.error());
    if (auto b = st->bind(1, head.revision_digest); !b) return db_error("derivatives lookup failed: ", b.error());
    while (true) {
      auto row = st->step();
      if (!row) return db_error("derivatives lookup failed: ", row.error());
      if (!*row) break;
      Value entry = Value::object();
      entry.set("kind", st->column_text(0));
      entry.set("revision", head.revision_digest);
      entry.set("state", st->column_text(1));
      derivatives.as_array().push_back(std::move(entry));
    }
  }
  TRY_ASSIGN(generation, catalog.catalog_generation());
  Value result = Value::object();
  result.set("catalog_generation", generation);
  result.set("derivatives", std::move(derivatives));
  result.set("heads", std::move(head_list));
  result.set("package_id", package->package_id);
  result.set("state", head_state_name(store::head_state(heads)));
  result.set("uri", SkillUri::root(uri.scope, uri.slug));
  return result;
}

}  // namespace brisel::skills::api
