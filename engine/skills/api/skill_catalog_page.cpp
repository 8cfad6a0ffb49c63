#include "engine/skills/api/skill_catalog_page.hpp"

#include "engine/skills/api/read_projection.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/scope_authorization.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/skills/skill_uri.hpp"
#include "engine/store/skill_cursor.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace brisel::skills::api {

namespace {

using records::Value;

LocalIdentity identity_of(const ContextHandle& caller) { return LocalIdentity{caller.user_id, caller.device_id, ""}; }

records::SkillScope personal(const ContextHandle& caller) {
  return records::scope::Personal{records::UserId{caller.user_id}};
}
records::SkillScope project(const std::string& id) { return records::scope::Project{records::ProjectId{id}}; }

// One listed package before its projection is built: all that ordering, resolution and
// the shadow entries need.
struct Candidate {
  std::string slug, uri, revision;
  int precedence = 2;
  records::SkillScope scope;
  Value shadowed = Value::array();
};

Value shadow_entry(const Candidate& c) {
  Value entry = Value::object();
  entry.set("revision", c.revision);
  entry.set("uri", c.uri);
  return entry;
}

// The effective resolution of read projections, on candidates: the lower precedence wins,
// ties keep the first, losers are listed under the winner in the same order.
std::vector<Candidate> resolve_effective(std::vector<Candidate> candidates) {
  std::map<std::string, Candidate> winners;
  for (auto& c : candidates) {
    auto it = winners.find(c.slug);
    if (it == winners.end()) {
      winners.emplace(c.slug, std::move(c));
    } else if (c.precedence < it->second.precedence) {
      Value shadowed = it->second.shadowed;
      shadowed.as_array().push_back(shadow_entry(it->second));
      c.shadowed = std::move(shadowed);
      it->second = std::move(c);
    } else {
      it->second.shadowed.as_array().push_back(shadow_entry(c));
    }
  }
  std::vector<Candidate> out;
  for (auto& [slug, c] : winners) out.push_back(std::move(c));
  return out;
}

SkillResult<std::vector<Candidate>> active_candidates(base::sqlite::Database& db,
                                                      const std::vector<records::SkillScope>& scopes) {
  store::SkillCatalog catalog(db);
  std::vector<Candidate> out;
  for (const auto& scope : scopes) {
    TRY_ASSIGN(packages, catalog.packages_in_scope(scope_kind_name(scope), scope_id(scope)));
    for (const auto& p : packages) {
      TRY_ASSIGN(heads, catalog.heads(p.package_id));
      if (store::head_state(heads) != store::HeadState::active || heads.empty()) continue;
      Candidate c;
      c.slug = p.slug;
      c.uri = SkillUri::root(scope, p.slug);
      c.revision = heads.front().revision_digest;
      c.precedence = scope_kind_precedence(scope_kind_name(scope));
      c.scope = scope;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

SkillResult<std::string> skill_cursor_fingerprint(base::sqlite::Database& db, const ContextHandle& caller,
                                                  std::string_view verb, const Value& request) {
  Value body = request;
  if (body.is_object()) {
    auto& members = body.as_object();
    std::erase_if(members, [](const Value::Member& m) {
      return m.first == "request_id" || m.first == "context_handle" || m.first == "cursor";
    });
  }
  TRY_ASSIGN(generation, store::SkillCatalog(db).catalog_generation());
  Value f = Value::object();
  f.set("body", std::move(body));
  f.set("context", caller.context_id.empty() ? Value() : Value(caller.context_id));
  f.set("device", caller.device_id);
  f.set("generation", generation);
  f.set("project", caller.project_id ? Value(*caller.project_id) : Value());
  f.set("user", caller.user_id);
  f.set("verb", verb);
  return domain_digest_json(domain_tag::kCursor, f);
}

SkillResult<std::string> encode_skill_cursor(base::sqlite::Database& db, const ContextHandle& caller,
                                             std::string_view verb, const Value& request, uint64_t offset) {
  TRY_ASSIGN(fingerprint, skill_cursor_fingerprint(db, caller, verb, request));
  return store::next_skill_cursor(fingerprint, offset);
}

SkillResult<uint64_t> decode_skill_cursor(base::sqlite::Database& db, const ContextHandle& caller,
                                          std::string_view verb, const Value& request) {
  const Value* cursor = request.is_object() ? request.find("cursor") : nullptr;
  if (!cursor || !cursor->is_string()) return uint64_t{0};
  TRY_ASSIGN(fingerprint, skill_cursor_fingerprint(db, caller, verb, request));
  return store::skill_cursor_offset(request, fingerprint);
}

SkillResult<std::vector<records::SkillScope>> readable_skill_scopes(base::sqlite::Database& db,
                                                                    const ContextHandle& caller) {
  const LocalIdentity identity = identity_of(caller);
  std::vector<records::SkillScope> scopes = {personal(caller)};
  if (caller.project_id && !authorize_skill_scope(identity, db, project(*caller.project_id), "read"))
    scopes.push_back(project(*caller.project_id));
  auto bound = db.prepare("SELECT EXISTS(SELECT 1 FROM skill_shared_binding)");
  if (!bound) return database_error(bound.error().message);
  auto row = bound->step();
  if (!row) return database_error(row.error().message);
  if (*row && bound->column_int64(0) != 0) {
    auto st = db.prepare("SELECT scope FROM skill_shared_grants ORDER BY scope");
    if (!st) return database_error(st.error().message);
    while (true) {
      auto r = st->step();
      if (!r) return database_error(r.error().message);
      if (!*r) break;
      const std::string text = st->column_text(0);
      auto scope = parse_skill_scope(text);
      std::optional<SkillError> refused;
      if (auto* e = std::get_if<SkillError>(&scope)) refused = *e;
      else refused = authorize_skill_scope(identity, db, std::get<records::SkillScope>(scope), "read");
      if (refused) {
        std::fprintf(stderr, "[brisel-skills] scope omitted %s: %s\n", text.c_str(), refused->message.c_str());
        continue;
      }
      scopes.push_back(std::get<records::SkillScope>(scope));
    }
  }
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  return scopes;
}

SkillResult<std::vector<records::SkillScope>> local_skill_scopes(base::sqlite::Database& db,
                                                                 const ContextHandle& caller) {
  std::vector<records::SkillScope> scopes = {personal(caller)};
  if (caller.project_id) {
    TRY_ASSIGN(p, load_skill_project(db, *caller.project_id));
    if (p && p->owner_kind == "user" && p->owner_id == caller.user_id) scopes.push_back(project(*caller.project_id));
  }
  return scopes;
}

SkillResult<Value> run_skill_catalog(base::sqlite::Database& db, const ContextHandle& caller, const Value& request,
                                     bool local_only) {
  std::vector<records::SkillScope> scopes;
  if (const Value* scope = request.find("scope")) {
    TRY_ASSIGN(one, skill_scope_from_json(*scope));
    if (auto refused = authorize_skill_scope(identity_of(caller), db, one, "read")) return *refused;
    scopes.push_back(one);
  } else {
    TRY_ASSIGN(listed, local_only ? local_skill_scopes(db, caller) : readable_skill_scopes(db, caller));
    scopes = std::move(listed);
  }
  const Value& limit_member = request["limit"];
  const uint64_t limit = limit_member.type() == Value::Type::unsigned_integer
                             ? std::clamp<uint64_t>(limit_member.as_u64(), 1, 100)
                             : 20;
  TRY_ASSIGN(candidates, active_candidates(db, scopes));
  const Value& resolution = request["resolution"];
  const bool effective = !resolution.is_string() || resolution.as_string() == "effective";
  if (effective) candidates = resolve_effective(std::move(candidates));
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.slug != b.slug ? a.slug < b.slug : a.uri < b.uri;
  });
  TRY_ASSIGN(offset, decode_skill_cursor(db, caller, "catalog", request));

  Value items = Value::array();
  const uint64_t end = std::min<uint64_t>(candidates.size(), offset + limit);
  for (uint64_t i = offset; i < end; ++i) {
    const Candidate& c = candidates[i];
    TRY_ASSIGN(projection, build_metadata_projection(db, c.scope, c.slug, std::nullopt));
    if (!projection) continue;  // removed since it was listed; the generation check catches the rest
    if (effective) projection->set("shadowed", c.shadowed);
    items.as_array().push_back(std::move(*projection));
  }
  Value next_cursor;
  if (end < candidates.size()) {
    TRY_ASSIGN(cursor, encode_skill_cursor(db, caller, "catalog", request, end));
    next_cursor = Value(cursor);
  }
  TRY_ASSIGN(generation, store::SkillCatalog(db).catalog_generation());
  Value result = Value::object();
  result.set("catalog_generation", generation);
  result.set("total", static_cast<uint64_t>(items.as_array().size()));
  result.set("items", std::move(items));
  result.set("next_cursor", std::move(next_cursor));
  return result;
}

}  // namespace brisel::skills::api
