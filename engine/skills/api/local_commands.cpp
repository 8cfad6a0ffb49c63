#include "engine/skills/api/local_commands.hpp"

#include "base/utf8.hpp"
#include "engine/mesh/node_key.hpp"
#include "engine/records/skill_records.hpp"
#include "engine/skills/api/context_handles.hpp"
#include "engine/skills/api/replies.hpp"
#include "engine/skills/project_context.hpp"
#include "engine/skills/skill_uri.hpp"

#include <openssl/crypto.h>

namespace brisel::skills::api {

namespace {

using records::Value;
using store::SkillError;
using store::SkillErrorCode;

CommandReply ok(Value v) { return {std::move(v), 0}; }
CommandReply failed(const SkillError& e) { return skill_error_reply(e); }

// The worktree a project command names, else the current directory, else ".".
std::filesystem::path worktree(const std::optional<std::string>& cwd) {
  if (cwd) return *cwd;
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : here;
}

CommandReply project_init_command(const store::project_action::Init& c, base::sqlite::Database& db) {
  if (c.owner_team && !c.owner_user)
    return failed(SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED,
                                   "team-owned projects require the verified team authority; not creatable from a "
                                   "local identity"));
  if (c.owner_team.has_value() == c.owner_user.has_value())
    return failed(SkillError::make(SkillErrorCode::INVALID_ARGUMENT,
                                   "exactly one of --owner-user or --owner-team is required"));
  if (!records::check_user_id(*c.owner_user).empty())
    return failed(SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid user identifier"));
  const std::filesystem::path dir = worktree(c.cwd);
  std::string display = c.display_name.value_or("");
  if (!c.display_name) {
    const std::filesystem::path last = dir.lexically_normal().filename().empty()
                                           ? dir.lexically_normal().parent_path().filename()
                                           : dir.lexically_normal().filename();
    display = last.empty() ? "project" : base::utf8::lossy(last.native());
  }
  auto id = project_init(db, *c.owner_user, display, dir);
  if (auto* e = std::get_if<SkillError>(&id)) return failed(*e);
  Value result = Value::object();
  result.set("cwd", base::utf8::lossy(dir.native()));
  result.set("display_name", display);
  result.set("project_id", std::get<std::string>(id));
  return ok(std::move(result));
}

CommandReply project_bind_command(const store::project_action::Bind& c, base::sqlite::Database& db) {
  if (!records::check_project_id(c.project_id).empty())
    return failed(SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid project identifier"));
  if (auto e = project_bind(db, c.project_id, worktree(c.cwd))) return failed(*e);
  Value result = Value::object();
  result.set("bound", true);
  result.set("project_id", c.project_id);
  return ok(std::move(result));
}

CommandReply project_list_command(base::sqlite::Database& db) {
  auto identity = load_local_identity(db);
  if (auto* e = std::get_if<SkillError>(&identity)) return failed(*e);
  auto fail = [](const base::Error& e) {
    return failed(SkillError::make(SkillErrorCode::DB_ERROR, "project list failed: " + e.message));
  };
  auto st = db.prepare(
      "SELECT p.project_id, p.display_name, p.owner_kind, p.owner_id, p.acl_epoch,\n"
      "                            (SELECT COUNT(*) FROM skill_project_bindings b WHERE b.project_id = p.project_id)\n"
      "                     FROM skill_projects p ORDER BY p.display_name");
  if (!st) return fail(st.error());
  Value projects = Value::array();
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    Value p = Value::object();
    p.set("project_id", st->column_text(0));
    p.set("display_name", st->column_text(1));
    p.set("owner_kind", st->column_text(2));
    p.set("owner_id", st->column_text(3));
    p.set("acl_epoch", st->column_int64(4));
    p.set("bindings", st->column_int64(5));
    projects.as_array().push_back(std::move(p));
  }
  Value result = Value::object();
  const auto& found = std::get<std::optional<LocalIdentity>>(identity);
  result.set("identity", found ? Value(found->user_id) : Value());
  result.set("projects", std::move(projects));
  return ok(std::move(result));
}

}  // namespace

store::SkillResult<std::string> derive_local_device_id() {
  auto key = mesh::load_node_key();
  if (!key) return SkillError::make(SkillErrorCode::IO_ERROR, "device key unavailable: " + key.error().message);
  const std::array<uint8_t, 32> public_key = key->public_key;
  // The secret half is not needed here: wipe it before anything else can fail.
  OPENSSL_cleanse(key->seed.data(), key->seed.size());
  const std::string raw(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  std::string id = "node-" + std::string(Digest::from_raw(raw).hex());
  if (!is_device_identifier(id)) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "invalid device identifier");
  return id;
}

CommandReply run_identity_init(base::sqlite::Database& db, const std::string& display_name) {
  auto made = init_local_identity(db, display_name, derive_local_device_id);
  if (auto* e = std::get_if<SkillError>(&made)) return failed(*e);
  const auto& m = std::get<InitializedIdentity>(made);
  Value result = Value::object();
  result.set("created", m.created);
  result.set("device_id", m.identity.device_id);
  result.set("display_name", m.identity.display_name);
  result.set("user_id", m.identity.user_id);
  return ok(std::move(result));
}

CommandReply run_skills_project_command(const store::ProjectAction& command, base::sqlite::Database& db) {
  if (auto* init = std::get_if<store::project_action::Init>(&command)) return project_init_command(*init, db);
  if (auto* bind = std::get_if<store::project_action::Bind>(&command)) return project_bind_command(*bind, db);
  return project_list_command(db);
}

CommandReply run_skills_context(base::sqlite::Database& db, const std::filesystem::path& engine_root,
                                const std::filesystem::path& working_directory) {
  auto reply = issue_context_handle(db, engine_root, working_directory);
  if (auto* e = std::get_if<SkillError>(&reply)) return failed(*e);
  return ok(std::get<Value>(std::move(reply)));
}

}  // namespace brisel::skills::api
