#include "engine/skills/project_context.hpp"

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/scope_authorization.hpp"
#include "engine/skills/skill_writer.hpp"
#include "engine/store/project_keys.hpp"

#include <set>

namespace brisel::skills {

namespace fs = std::filesystem;
using base::sqlite::Database;
using store::GitRepositoryInfo;

namespace {

using IdSet = std::set<std::string>;

SkillError db_error(const base::Error& e) { return skill_error(SkillErrorCode::DB_ERROR, "database error: " + e.message); }

SkillError ambiguous(std::string message, const IdSet& ids) {
  records::Value list = records::Value::array();
  for (const auto& id : ids) list.as_array().emplace_back(id);
  records::Value details = records::Value::object();
  details.set("project_ids", std::move(list));
  details.set("resolution", "use project bind with the intended exact project id");
  return skill_error(SkillErrorCode::PROJECT_BINDING_AMBIGUOUS, std::move(message)).with_details(records::to_text(details));
}

SkillResult<std::string> checked_project_id(std::string text) {
  if (!records::check_project_id(text).empty())
    return skill_error(SkillErrorCode::INVALID_ARGUMENT, "invalid project identifier");
  return text;
}

// The texts of one column of a statement that takes one text parameter.
SkillResult<std::vector<std::string>> texts_of(Database& db, base::sqlite::Sql sql, std::string_view parameter) {
  auto st = db.prepare(sql);
  if (!st) return db_error(st.error());
  if (auto b = st->bind(1, parameter); !b) return db_error(b.error());
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) return out;
    out.push_back(st->column_text(0));
  }
}

SkillResult<std::optional<std::string>> first_project(Database& db, base::sqlite::Sql sql, std::string_view parameter) {
  TRY_ASSIGN(ids, texts_of(db, sql, parameter));
  if (ids.empty()) return std::optional<std::string>();
  TRY_ASSIGN(id, checked_project_id(ids.front()));
  return std::optional<std::string>(id);
}

// The directory and its ancestors up to the worktree root (or the filesystem root).
SkillResult<std::optional<std::string>> find_project_binding_upward(Database& db, const fs::path& dir,
                                                                    const std::optional<GitRepositoryInfo>& repo) {
  for (fs::path p = dir;; p = p.parent_path()) {
    TRY_ASSIGN(text, store::require_utf8_project_path(p));
    TRY_ASSIGN(found, first_project(db, "SELECT project_id FROM skill_project_bindings WHERE canonical_path=?1", text));
    if (found) return found;
    if ((repo && p == repo->worktree_root) || p == p.parent_path()) return std::optional<std::string>();
  }
}

SkillResult<std::optional<std::string>> find_project_by_repository(Database& db, const GitRepositoryInfo& repo) {
  TRY_ASSIGN(common, store::require_utf8_project_path(repo.common_dir));
  return first_project(db, "SELECT project_id FROM skill_project_repositories WHERE common_dir=?1", common);
}

// At or below `root`, compared by whole components.
bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

SkillResult<IdSet> collect_worktree_project_ids(Database& db, const GitRepositoryInfo& repo) {
  TRY_ASSIGN(worktrees, store::list_git_worktrees(repo));
  IdSet ids;
  for (const auto& w : worktrees) {
    TRY_ASSIGN(text, store::require_utf8_project_path(w));
    TRY_ASSIGN(found, texts_of(db,
                               "SELECT project_id FROM skill_project_bindings WHERE canonical_path=?1 UNION "
                               "SELECT project_id FROM skill_project_provenance WHERE canonical_path=?1",
                               text));
    ids.insert(found.begin(), found.end());
  }
  for (const auto& id : ids) {
    TRY_ASSIGN(paths, texts_of(db, "SELECT canonical_path FROM skill_project_provenance WHERE project_id=?1", id));
    for (const auto& p : paths) {
      bool inside = false;
      for (const auto& w : worktrees) inside = inside || path_within(p, w);
      if (!inside) return ambiguous("migrated project provenance spans unrelated repositories", ids);
    }
  }
  return ids;
}

// Migrated projects named like this repository whose recorded paths have all vanished.
SkillResult<IdSet> find_unprovable_legacy_projects(Database& db, const GitRepositoryInfo& repo) {
  std::set<std::string> names;
  fs::path common_name = repo.common_dir.filename() == ".git" ? repo.common_dir.parent_path().filename()
                                                               : repo.common_dir.filename();
  for (const auto& n : {repo.worktree_root.filename(), common_name})
    if (base::utf8::is_valid(n.native()) && !n.empty()) names.insert(n.native());
  TRY_ASSIGN(map, store::load_legacy_project_key_map(db));
  IdSet unprovable;
  for (const auto& [key, ids] : map) {
    if (!names.count(key)) continue;
    for (const auto& id : ids) {
      TRY_ASSIGN(paths, texts_of(db,
                                 "SELECT canonical_path FROM skill_project_provenance WHERE project_id=?1 UNION "
                                 "SELECT canonical_path FROM skill_project_bindings WHERE project_id=?1 UNION "
                                 "SELECT common_dir FROM skill_project_repositories WHERE project_id=?1",
                                 id));
      bool provable = false;
      for (const auto& p : paths) {
        TRY_ASSIGN(found, store::canonicalize_provenance_path(p));
        provable = provable || found.has_value();
      }
      if (!provable) unprovable.insert(id);
    }
  }
  return unprovable;
}

SkillResult<std::optional<std::string>> pick_single_project_id(const IdSet& ids) {
  if (ids.size() > 1) return ambiguous("repository has conflicting retained project bindings", ids);
  if (ids.empty()) return std::optional<std::string>();
  TRY_ASSIGN(id, checked_project_id(*ids.begin()));
  return std::optional<std::string>(id);
}

records::SkillScope project_scope(const std::string& id) { return records::scope::Project{records::ProjectId{id}}; }

SkillResult<LocalIdentity> require_identity(Database& db) {
  TRY_ASSIGN(identity, load_local_identity(db));
  if (!identity)
    return skill_error(SkillErrorCode::IDENTITY_REQUIRED, "no local identity; run 'brisel identity init --local' first");
  return *identity;
}

std::string new_project_id() { return "prj_" + base::Uuid::v4().str(); }

std::optional<SkillError> bind_project_path(Database& db, const fs::path& dir, const std::string& project_id) {
  auto text = store::require_utf8_project_path(dir);
  if (auto* e = std::get_if<SkillError>(&text)) return *e;
  if (auto r = db.exec("INSERT INTO skill_project_bindings(canonical_path,project_id,bound_at) VALUES(?1,?2,?3) "
                       "ON CONFLICT(canonical_path) DO UPDATE SET project_id=excluded.project_id,bound_at=excluded.bound_at",
                       std::get<std::string>(text), project_id, writer_timestamp());
      !r)
    return db_error(r.error());
  return std::nullopt;
}

// The resolution steps inside the transaction of ensure_skill_project_for_repo.
SkillResult<std::optional<std::string>> resolve_or_register(Database& db, const LocalIdentity& identity,
                                                            const fs::path& dir,
                                                            const std::optional<GitRepositoryInfo>& repo) {
  TRY_ASSIGN(bound, find_project_binding_upward(db, dir, repo));
  std::optional<std::string> project = bound;
  if (!project && !repo) return std::optional<std::string>();
  if (!project) {
    TRY_ASSIGN(registered, find_project_by_repository(db, *repo));
    project = registered;
  }
  if (project) {
    if (auto refused = authorize_skill_scope(identity, db, project_scope(*project), "read")) return *refused;
    return project;
  }
  TRY_ASSIGN(worktree_ids, collect_worktree_project_ids(db, *repo));
  TRY_ASSIGN(unprovable, find_unprovable_legacy_projects(db, *repo));
  if (!unprovable.empty()) return ambiguous("migrated project knowledge has no provable repository path", unprovable);
  TRY_ASSIGN(picked, pick_single_project_id(worktree_ids));
  std::string id;
  if (picked) {
    id = *picked;
  } else {
    id = new_project_id();
    const fs::path name = repo->worktree_root.filename();
    const std::string display = base::utf8::is_valid(name.native()) && !name.empty() ? name.native() : "project";
    if (auto r = db.exec("INSERT INTO skill_projects(project_id,display_name,owner_kind,owner_id,acl_epoch,created_at)\n"
                         "VALUES(?1,?2,'user',?3,1,?4)",
                         id, display, identity.user_id, writer_timestamp());
        !r)
      return db_error(r.error());
  }
  if (auto refused = authorize_skill_scope(identity, db, project_scope(id), "read")) return *refused;
  TRY_ASSIGN(common, store::require_utf8_project_path(repo->common_dir));
  if (auto r = db.exec("INSERT INTO skill_project_repositories(common_dir,project_id,registered_at) VALUES(?1,?2,?3)",
                       common, id, writer_timestamp());
      !r)
    return db_error(r.error());
  return std::optional<std::string>(id);
}

}  // namespace

SkillResult<ProjectContext> ensure_skill_project_for_repo(Database& db, const std::optional<fs::path>& directory) {
  TRY_ASSIGN(identity, require_identity(db));
  if (!directory) return ProjectContext{identity, std::nullopt, std::nullopt};
  TRY_ASSIGN(dir, store::canonicalize_request_path(*directory));
  TRY_ASSIGN(repo, store::discover_git_repository(dir));
  auto tx = db.begin();
  if (!tx) return db_error(tx.error());
  TRY_ASSIGN(project, resolve_or_register(db, identity, dir, repo));
  if (auto c = tx->commit(); !c) return db_error(c.error());
  return ProjectContext{identity, dir, project};
}

SkillResult<std::optional<std::string>> resolve_project_for_path(Database& db, const fs::path& directory) {
  TRY_ASSIGN(dir, store::canonicalize_request_path(directory));
  TRY_ASSIGN(repo, store::discover_git_repository(dir));
  TRY_ASSIGN(bound, find_project_binding_upward(db, dir, repo));
  if (bound || !repo) return bound;
  TRY_ASSIGN(registered, find_project_by_repository(db, *repo));
  if (registered) return registered;
  TRY_ASSIGN(ids, collect_worktree_project_ids(db, *repo));
  return pick_single_project_id(ids);
}

SkillResult<std::string> project_init(Database& db, std::string_view owner_user_id, std::string_view display_name,
                                      const fs::path& directory) {
  TRY_ASSIGN(dir, store::canonicalize_request_path(directory));
  TRY_ASSIGN(context, ensure_skill_project_for_repo(db, std::nullopt));
  if (owner_user_id != context.identity.user_id)
    return authorization_required(
        "project init requires the current local owner; team ownership requires verified authority");
  auto tx = db.begin();
  if (!tx) return db_error(tx.error());
  TRY_ASSIGN(existing, resolve_project_for_path(db, dir));
  if (existing)
    return skill_error(SkillErrorCode::PROJECT_BINDING_AMBIGUOUS, "path already resolves to project " + *existing)
        .with_details(R"({"existing_project_id":")" + *existing + "\"}");
  const std::string id = new_project_id();
  if (auto r = db.exec("INSERT INTO skill_projects(project_id,display_name,owner_kind,owner_id,acl_epoch,created_at) "
                       "VALUES(?1,?2,?3,?4,1,?5)",
                       id, display_name, "user", owner_user_id, writer_timestamp());
      !r)
    return db_error(r.error());
  if (auto e = bind_project_path(db, dir, id)) return *e;
  if (auto c = tx->commit(); !c) return db_error(c.error());
  return id;
}

std::optional<SkillError> project_bind(Database& db, std::string_view project_id, const fs::path& directory) {
  auto dir = store::canonicalize_request_path(directory);
  if (auto* e = std::get_if<SkillError>(&dir)) return *e;
  auto context = ensure_skill_project_for_repo(db, std::nullopt);
  if (auto* e = std::get_if<SkillError>(&context)) return *e;
  auto tx = db.begin();
  if (!tx) return db_error(tx.error());
  auto project = load_skill_project(db, project_id);
  if (auto* e = std::get_if<SkillError>(&project)) return *e;
  if (!std::get<std::optional<SkillProject>>(project))
    return skill_error(SkillErrorCode::NOT_FOUND_OR_DENIED, "project id is not registered");
  const std::string id(project_id);
  if (auto refused = authorize_skill_scope(std::get<ProjectContext>(context).identity, db, project_scope(id), "write"))
    return refused;
  if (auto e = bind_project_path(db, std::get<fs::path>(dir), id)) return e;
  if (auto c = tx->commit(); !c) return db_error(c.error());
  return std::nullopt;
}

}  // namespace brisel::skills
