// Legacy skill rows and recall by brisel:// URI.
#include "engine/store/json_text.hpp"
#include "engine/store/clock.hpp"
#include "engine/store/store.hpp"
#include "engine/store/brisel_uri.hpp"

#include <boost/json.hpp>

#include <chrono>

namespace brisel::store {

namespace json = boost::json;

namespace {
json::array texts(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

Result<std::optional<std::string>> migrated_uri(base::sqlite::Database& db, std::string_view legacy_id) {
  auto st = db.prepare("SELECT canonical_uri FROM skill_migration_map WHERE legacy_id=?1");
  if (!st) return database_error(st.error());
  (void)st->bind(1, legacy_id);
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

SkillRecord read_skill(base::sqlite::Statement& st) {
  SkillRecord r;
  r.id = st.column_int64(0);
  r.name = st.column_text(1);
  r.description = st.column_text(2);
  r.scope = st.column_optional_text(3).value_or("global");
  r.project = st.column_optional_text(4).value_or("");
  r.when_to_use = st.column_optional_text(5).value_or("");
  r.required_capabilities = parse_string_array(st.column_text(6));
  r.procedure_steps = parse_string_array(st.column_text(7));
  r.pitfalls = parse_string_array(st.column_optional_text(8).value_or("[]"));
  r.verification_steps = parse_string_array(st.column_optional_text(9).value_or("[]"));
  r.updated_at = st.column_int64(10);
  return r;
}
}  // namespace

std::string legacy_identity(std::string_view name, std::string_view scope, std::string_view project) {
  if ((name.size() > 6 && name.substr(0, 7) == "global:") || (name.size() > 7 && name.substr(0, 8) == "project:"))
    return std::string(name);
  if (scope == "project" && !project.empty()) return "project:" + std::string(project) + ":" + std::string(name);
  return "global:" + std::string(name);
}

Result<int64_t> BriselStore::save_skill_extended(std::string_view name, std::string_view description,
                                                 std::string_view scope, std::string_view project,
                                                 std::string_view when_to_use,
                                                 const std::vector<std::string>& required_capabilities,
                                                 const std::vector<std::string>& procedure_steps,
                                                 const std::vector<std::string>& pitfalls,
                                                 const std::vector<std::string>& verification_steps,
                                                 std::string_view origin_device) {
  auto migrated = migrated_uri(db_, legacy_identity(name, scope, project));
  if (!migrated) return migrated.error();
  if (*migrated) return skill_migrated_error(**migrated);
  if (auto r = db_.exec(
          "INSERT INTO skills (name, description, scope, project, when_to_use, required_capabilities, procedure_steps, "
          "pitfalls, verification_steps, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(name) "
          "DO UPDATE SET description = excluded.description, scope = excluded.scope, project = excluded.project, "
          "when_to_use = excluded.when_to_use, required_capabilities = excluded.required_capabilities, "
          "procedure_steps = excluded.procedure_steps, pitfalls = excluded.pitfalls, verification_steps = "
          "excluded.verification_steps, updated_at = excluded.updated_at",
          name, description, scope, project, when_to_use, json_string_array(required_capabilities),
          json_string_array(procedure_steps), json_string_array(pitfalls), json_string_array(verification_steps),
          now_seconds());
      !r)
    return database_error(r.error());
  const int64_t row = db_.last_insert_rowid();
  json::object payload;  // keys in alphabetical order
  payload["description"] = description;
  payload["name"] = name;
  payload["pitfalls"] = texts(pitfalls);
  payload["procedure_steps"] = texts(procedure_steps);
  payload["project"] = project;
  payload["required_capabilities"] = texts(required_capabilities);
  payload["scope"] = scope;
  payload["verification_steps"] = texts(verification_steps);
  payload["when_to_use"] = when_to_use;
  auto ev = record_event("brisel://skills/" + std::string(name), "skill_save", json::serialize(payload), origin_device);
  if (!ev) return ev.error();
  return row;
}

Result<bool> BriselStore::delete_skill(std::string_view name, std::string_view origin_device) {
  auto migrated = migrated_uri(db_, name);
  if (!migrated) return migrated.error();
  if (*migrated) return skill_migrated_error(**migrated);
  if (auto r = db_.exec("DELETE FROM skills WHERE name = ?1", name); !r) return database_error(r.error());
  if (db_.changes() == 0) return false;
  json::object payload;
  payload["name"] = name;
  auto ev = record_event("brisel://skills/" + std::string(name), "skill_delete", json::serialize(payload), origin_device);
  if (!ev) return ev.error();
  return true;
}

Result<std::optional<SkillRecord>> BriselStore::get_skill(std::string_view name) {
  auto st = db_.prepare("SELECT id, name, description, scope, project, when_to_use, required_capabilities, "
                        "procedure_steps, pitfalls, verification_steps, updated_at FROM skills WHERE name = ?1");
  if (!st) return database_error(st.error());
  (void)st->bind(1, name);
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return std::optional<SkillRecord>();
  return std::optional<SkillRecord>(read_skill(*st));
}

Result<std::vector<SkillRecord>> BriselStore::list_skills() {
  auto st = db_.prepare("SELECT id, name, description, scope, project, when_to_use, required_capabilities, "
                        "procedure_steps, pitfalls, verification_steps, updated_at FROM skills ORDER BY name ASC");
  if (!st) return database_error(st.error());
  std::vector<SkillRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) break;
    out.push_back(read_skill(*st));
  }
  return out;
}

Result<RecallResult> BriselStore::recall(std::string_view uri) {
  RecallResult out;
  out.uri = std::string(uri);
  auto parsed = parse_brisel_uri(uri);
  if (auto* e = std::get_if<UriError>(&parsed)) return message_error("URI error: " + e->message);
  const BriselUri& target = std::get<BriselUri>(parsed);
  switch (target.kind) {
    case BriselUri::Kind::user:
    case BriselUri::Kind::memory:
    case BriselUri::Kind::project: {
      Result<std::vector<MemoryRow>> rows = target.kind == BriselUri::Kind::user ? get_user_memories(target.first)
                                            : target.kind == BriselUri::Kind::project
                                                ? get_project_memories(target.first)
                                                : get_global_memories(target.first);
      if (!rows) return rows.error();
      out.kind = target.kind == BriselUri::Kind::user      ? RecallResult::Kind::user_memories
                 : target.kind == BriselUri::Kind::project ? RecallResult::Kind::project_memories
                                                           : RecallResult::Kind::global_memories;
      out.memories = std::move(*rows);
      return out;
    }
    case BriselUri::Kind::skills: {
      auto skill = get_skill(target.first);
      if (!skill) return skill.error();
      out.kind = RecallResult::Kind::skill;
      out.skill = std::move(*skill);
      return out;
    }
    case BriselUri::Kind::vault: {
      auto note = get_note(target.first, target.second);
      if (!note) return note.error();
      out.kind = RecallResult::Kind::note;
      out.note = std::move(*note);
      return out;
    }
    case BriselUri::Kind::team: break;
  }
  const char* env = std::getenv("BRISEL_TEAM_SCOPE");
  auto team = team_scope(env ? std::optional<std::string>(env) : std::nullopt);
  if (!team) return team.error();
  auto messages = get_team_messages(*team, target.first, 50);
  if (!messages) return messages.error();
  out.kind = RecallResult::Kind::team_messages;
  out.messages = std::move(*messages);
  return out;
}

}  // namespace brisel::store
