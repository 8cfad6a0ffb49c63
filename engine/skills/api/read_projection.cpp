#include "engine/skills/api/read_projection.hpp"

#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/skill_writer.hpp"

#include <map>

namespace brisel::skills::api {

namespace {

using records::Value;

SkillError db_error(std::string prefix, const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, prefix + e.message);
}

Value scope_value(std::string_view kind, std::string_view id) {
  Value scope = Value::object();
  scope.set("kind", kind);
  scope.set(kind == "personal" ? "user_id" : kind == "team" ? "team_id" : "project_id", id);
  return scope;
}

Value shadow_entry(const Value& projection) {
  Value entry = Value::object();
  entry.set("revision", projection["revision"]);
  entry.set("uri", projection["uri"]);
  return entry;
}

}  // namespace

std::string_view head_state_name(store::HeadState state) {
  switch (state) {
    case store::HeadState::active: return "active";
    case store::HeadState::conflicted: return "conflicted";
    case store::HeadState::deleted: return "deleted";
    case store::HeadState::deleted_conflict: return "deleted_conflict";
  }
  return "deleted";
}

SkillResult<SkillUri> parse_skill_selector(const Value& request) {
  const Value* selector = request.find("selector");
  const Value* uri = selector && selector->is_object() ? selector->find("uri") : nullptr;
  if (!uri || !uri->is_string()) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "selector.uri is required");
  TRY_ASSIGN(parsed, SkillUri::parse(uri->as_string()));
  if (const Value* revision = selector->find("revision"); revision && revision->is_string()) {
    TRY_ASSIGN(digest, Digest::from_hex_prefixed(revision->as_string()));
    parsed.revision = digest;
  }
  return parsed;
}

SkillResult<std::string> resolve_package_revision(base::sqlite::Database& db, std::string_view package_id,
                                                  const std::optional<std::string>& revision) {
  store::SkillCatalog catalog(db);
  if (revision) {
    TRY_ASSIGN(stored, catalog.revision(*revision));
    if (!stored || stored->package_id != package_id)
      return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, "revision does not belong to this package");
    if (stored->kind == records::RevisionKind::tombstone)
      return SkillError::make(SkillErrorCode::PACKAGE_DELETED, "revision is a tombstone");
    return *revision;
  }
  TRY_ASSIGN(heads, catalog.heads(package_id));
  switch (store::head_state(heads)) {
    case store::HeadState::active:
      if (heads.empty()) break;
      return heads.front().revision_digest;
    case store::HeadState::conflicted:
    case store::HeadState::deleted_conflict:
      return SkillError::make(SkillErrorCode::PACKAGE_CONFLICTED,
                              "package has multiple heads; select an exact revision to inspect");
    case store::HeadState::deleted: break;
  }
  return SkillError::make(SkillErrorCode::PACKAGE_DELETED, "package is deleted");
}

SkillResult<std::optional<Value>> build_metadata_projection(base::sqlite::Database& db, const records::SkillScope& scope,
                                                            std::string_view slug,
                                                            const std::optional<std::string>& revision) {
  store::SkillCatalog catalog(db);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(scope), scope_id(scope), slug));
  if (!package) return std::optional<Value>();
  TRY_ASSIGN(digest, resolve_package_revision(db, package->package_id, revision));

  auto st = db.prepare("SELECT metadata_json FROM skill_revision_metadata WHERE revision_digest=?1");
  if (!st) return db_error("metadata projection read failed: ", st.error());
  if (auto b = st->bind(1, digest); !b) return db_error("metadata projection read failed: ", b.error());
  auto row = st->step();
  if (!row) return db_error("metadata projection read failed: ", row.error());
  if (!*row) return SkillError::make(SkillErrorCode::INDEX_NOT_READY, "revision has no metadata projection");
  auto card = records::parse_value(st->column_text(0));
  if (!card) return SkillError::make(SkillErrorCode::DB_ERROR, "metadata projection invalid: " + card.error().message);

  TRY_ASSIGN(heads, catalog.heads(package->package_id));
  auto derivative = db.prepare(
      "SELECT state FROM skill_derivatives WHERE revision_digest=?1 AND kind='l2_text' ORDER BY generator_digest LIMIT 1");
  if (!derivative) return db_error("derivative state read failed: ", derivative.error());
  if (auto b = derivative->bind(1, digest); !b) return db_error("derivative state read failed: ", b.error());
  auto drow = derivative->step();
  if (!drow) return db_error("derivative state read failed: ", drow.error());
  const std::string derivation_state = *drow ? derivative->column_text(0) : "queued";

  const bool is_card = card->is_object();
  auto from_card = [&](std::string_view name) { return is_card ? (*card)[name] : Value(); };
  Value p = Value::object();
  p.set("allowed_tools", from_card("allowed_tools"));
  p.set("derivation_state", derivation_state);
  p.set("description", from_card("description"));
  Value head_list = Value::array();
  for (const auto& h : heads) head_list.as_array().emplace_back(h.revision_digest);
  p.set("heads", std::move(head_list));
  if (!from_card("maintainer").is_null()) p.set("maintainer", from_card("maintainer"));
  p.set("package_id", package->package_id);
  p.set("required_capabilities", from_card("required_capabilities"));
  p.set("revision", digest);
  Value runtime = Value::object();
  runtime.set("disable_model_invocation", from_card("disable_model_invocation"));
  runtime.set("format_warnings", from_card("format_warnings"));
  p.set("runtime_metadata", std::move(runtime));
  p.set("scope", scope_value(package->scope_kind, package->scope_id));
  p.set("slug", package->slug);
  p.set("state", head_state_name(store::head_state(heads)));
  p.set("uri", SkillUri::root(scope, package->slug));
  return std::optional<Value>(std::move(p));
}

int scope_kind_precedence(std::string_view kind) { return kind == "project" ? 0 : kind == "personal" ? 1 : 2; }

int projection_scope_precedence(const Value& projection) {
  const Value& kind = projection["scope"]["kind"];
  return scope_kind_precedence(kind.is_string() ? std::string_view(kind.as_string()) : std::string_view());
}

std::vector<Value> resolve_effective_projections(const std::vector<Value>& projections) {
  std::map<std::string, Value> winners;  // ascending byte order of name
  for (const auto& p : projections) {
    const std::string name = p["slug"].is_string() ? p["slug"].as_string() : std::string();
    auto it = winners.find(name);
    if (it == winners.end()) {
      Value w = p;
      w.set("shadowed", Value::array());
      winners.emplace(name, std::move(w));
      continue;
    }
    Value& holder = it->second;
    if (projection_scope_precedence(p) < projection_scope_precedence(holder)) {
      Value shadowed = holder["shadowed"];
      shadowed.as_array().push_back(shadow_entry(holder));
      Value w = p;
      w.set("shadowed", std::move(shadowed));
      holder = std::move(w);
    } else {
      Value shadowed = holder["shadowed"];
      shadowed.as_array().push_back(shadow_entry(p));
      holder.set("shadowed", std::move(shadowed));
    }
  }
  std::vector<Value> out;
  for (auto& [name, w] : winners) out.push_back(std::move(w));
  return out;
}

SkillResult<std::string> insert_skill_read_receipt(base::sqlite::Database& db, const ContextHandle& caller,
                                                   std::string_view package_id, std::string_view uri,
                                                   std::string_view revision) {
  const std::string id = "receipt_" + base::Uuid::v4().str();
  const std::optional<std::string> context =
      caller.context_id.empty() ? std::nullopt : std::optional<std::string>(caller.context_id);
  if (auto r = db.exec("INSERT INTO skill_read_receipts(receipt_id,user_id,device_id,context_id,package_id,revision,"
                       "uri,complete,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,1,?8)",
                       id, caller.user_id, caller.device_id, context, package_id, revision, uri, writer_timestamp());
      !r)
    return db_error("read receipt failed: ", r.error());
  return id;
}

}  // namespace brisel::skills::api
