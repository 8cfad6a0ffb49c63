// Project keys and provenance of migrated skill projects, and the small part of Git
// discovery they need.
#include "engine/store/project_keys.hpp"

#include "base/digest.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace brisel::store {

namespace fs = std::filesystem;
using base::sqlite::Database;

namespace {

SkillError db_error(const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, "database error: " + e.message);
}

struct GitRun {
  bool success = false;
  std::string out, err;
};

// `git -C dir args...` with none of the caller's GIT_* variables, so an inherited
// GIT_DIR or GIT_WORK_TREE cannot change what is discovered.
SkillResult<GitRun> run_git(const fs::path& dir, std::initializer_list<const char*> args) {
  base::process::Options o;
  o.argv = {"git", "-C", dir.string()};
  for (const char* a : args) o.argv.emplace_back(a);
  for (char** e = environ; e && *e; ++e) {
    std::string_view var(*e);
    if (var.starts_with("GIT_")) o.env_unset.emplace_back(var.substr(0, var.find('=')));
  }
  o.env_set["LC_ALL"] = "C";
  auto r = base::process::run(o);
  if (!r) return SkillError::make(SkillErrorCode::IO_ERROR, "io error: " + r.error().message);
  return GitRun{r->status.success(), std::move(r->out), base::utf8::lossy(r->err)};
}

SkillResult<fs::path> parse_git_path(std::string out) {
  if (!base::utf8::is_valid(out)) return SkillError::make(SkillErrorCode::PATH_INVALID, "Git returned a non-UTF-8 project path");
  if (out.ends_with('\n')) out.pop_back();
  if (out.empty() || out[0] != '/')
    return SkillError::make(SkillErrorCode::PATH_INVALID, "Git returned a relative identity");
  return canonicalize_request_path(out);
}

bool missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

SkillResult<fs::path> canonicalize_request_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT,
                            "cannot resolve path " + path.string() + ": " + ec.message());
  return canonical;
}

SkillResult<std::optional<fs::path>> canonicalize_provenance_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return std::optional<fs::path>(std::move(canonical));
  if (missing(ec)) return std::optional<fs::path>();
  return SkillError::make(SkillErrorCode::IO_ERROR,
                          "project provenance " + path.string() + " unavailable: " + ec.message());
}

SkillResult<std::string> require_utf8_project_path(const fs::path& path) {
  if (!base::utf8::is_valid(path.native()))
    return SkillError::make(SkillErrorCode::PATH_INVALID,
                            "project paths must be UTF-8; lossy paths cannot establish identity");
  return path.native();
}

SkillResult<std::optional<GitRepositoryInfo>> discover_git_repository(const fs::path& dir) {
  auto common = run_git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (auto* e = std::get_if<SkillError>(&common)) return *e;
  auto& c = std::get<GitRun>(common);
  if (!c.success) {
    if (c.err.starts_with("fatal: not a git repository")) return std::optional<GitRepositoryInfo>();
    return SkillError::make(SkillErrorCode::IO_ERROR, "Git repository discovery failed: " + c.err);
  }
  auto common_dir = parse_git_path(std::move(c.out));
  if (auto* e = std::get_if<SkillError>(&common_dir)) return *e;

  auto top = run_git(dir, {"rev-parse", "--path-format=absolute", "--show-toplevel"});
  if (auto* e = std::get_if<SkillError>(&top)) return *e;
  auto& t = std::get<GitRun>(top);
  if (!t.success)
    return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "project context requires a Git worktree: " + t.err);
  auto root = parse_git_path(std::move(t.out));
  if (auto* e = std::get_if<SkillError>(&root)) return *e;
  return std::optional<GitRepositoryInfo>(
      GitRepositoryInfo{std::move(std::get<fs::path>(common_dir)), std::move(std::get<fs::path>(root))});
}

SkillResult<std::vector<fs::path>> list_git_worktrees(const GitRepositoryInfo& repository) {
  auto listed = run_git(repository.worktree_root, {"worktree", "list", "--porcelain", "-z"});
  if (auto* e = std::get_if<SkillError>(&listed)) return *e;
  auto& l = std::get<GitRun>(listed);
  if (!l.success) return SkillError::make(SkillErrorCode::IO_ERROR, "Git worktree discovery failed: " + l.err);
  std::vector<fs::path> paths = {repository.worktree_root};
  size_t start = 0;
  while (start < l.out.size()) {
    size_t end = l.out.find('\0', start);
    if (end == std::string::npos) end = l.out.size();
    const std::string_view record(l.out.data() + start, end - start);
    start = end + 1;
    if (!record.starts_with("worktree ")) continue;
    const std::string_view path = record.substr(9);
    if (!base::utf8::is_valid(path))
      return SkillError::make(SkillErrorCode::PATH_INVALID, "Git returned non-UTF-8 worktree path");
    if (path.empty() || path[0] != '/')
      return SkillError::make(SkillErrorCode::PATH_INVALID, "Git returned relative worktree path");
    const fs::path p(path);
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  return paths;
}

SkillResult<LegacyProjectKeyMap> load_legacy_project_key_map(Database& db) {
  auto st = db.prepare(R"SQL(SELECT s.name,s.scope,s.project,p.scope_id
FROM skills s
JOIN skill_migration_map m ON m.legacy_id=CASE
  WHEN s.name LIKE 'project:%' OR s.name LIKE 'global:%' THEN s.name
  WHEN s.scope='project' AND s.project<>'' THEN 'project:'||s.project||':'||s.name
  ELSE 'global:'||s.name END
JOIN skill_packages p ON p.package_id=m.package_id
WHERE s.scope='project' AND p.scope_kind='project')SQL");
  if (!st) return db_error(st.error());
  LegacyProjectKeyMap map;
  while (true) {
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) break;
    map[st->column_text(2)].insert(st->column_text(3));
  }
  return map;
}

SkillResult<std::optional<GitRepositoryInfo>> PathFacts::repository_of(const fs::path& canonical_dir) {
  auto found = repositories_.find(canonical_dir);
  if (found == repositories_.end())
    found = repositories_.emplace(canonical_dir, discover_git_repository(canonical_dir)).first;
  return found->second;
}

namespace {

// One provenance row: an existing path is recorded as the worktree root of the
// repository holding it (or canonical outside one); a vanished path as it was given.
SkillResult<std::array<std::string, 3>> provenance_row(PathFacts& facts, const std::string& project_id,
                                                       const fs::path& path, std::string source) {
  auto canonical = canonicalize_provenance_path(path);
  if (auto* e = std::get_if<SkillError>(&canonical)) return *e;
  fs::path recorded = path;
  if (auto& c = std::get<std::optional<fs::path>>(canonical)) {
    auto repo = facts.repository_of(*c);
    if (auto* e = std::get_if<SkillError>(&repo)) return *e;
    auto& info = std::get<std::optional<GitRepositoryInfo>>(repo);
    auto again = canonicalize_request_path(info ? info->worktree_root : *c);
    if (auto* e = std::get_if<SkillError>(&again)) return *e;
    recorded = std::get<fs::path>(again);
  }
  auto text = require_utf8_project_path(recorded);
  if (auto* e = std::get_if<SkillError>(&text)) return *e;
  return std::array<std::string, 3>{project_id, std::move(std::get<std::string>(text)), std::move(source)};
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The legacy sessions databases beside imported files: for each absolute source path,
// the "sessions.db" of the nearest folder (the path itself first, then its ancestors).
SkillResult<std::set<fs::path>> legacy_session_databases(Database& db) {
  auto st = db.prepare(
      "SELECT DISTINCT source_path FROM import_ledger WHERE source_kind IN ('skill','global_md','user_md')");
  if (!st) return db_error(st.error());
  std::set<fs::path> found;
  while (true) {
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) break;
    fs::path p = st->column_text(0);
    if (!p.is_absolute()) continue;
    for (;;) {
      if (regular_file_at(p / "sessions.db")) {
        found.insert(p / "sessions.db");
        break;
      }
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
  }
  return found;
}

// Working folders of legacy sessions whose messages this store imported, for the
// projects of the session's legacy key.
std::optional<SkillError> ingest_legacy_session_provenance(Database& db, const fs::path& sessions_db,
                                                           const LegacyProjectKeyMap& keys, PathFacts& facts,
                                                           ProjectIdentityRows& rows) {
  base::sqlite::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.wal = false;
  auto legacy = Database::open(sessions_db, options);
  if (!legacy) return db_error(legacy.error());
  {
    auto st = legacy->prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='sessions') AND "
        "EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='messages')");
    if (!st) return db_error(st.error());
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row || st->column_int64(0) == 0) return std::nullopt;
  }
  auto st = legacy->prepare(
      "SELECT s.id,s.project,s.cwd,m.role,m.content FROM sessions s JOIN messages m ON m.session_id=s.id "
      "WHERE s.cwd<>'' AND m.role IN ('user','assistant')");
  if (!st) return db_error(st.error());
  auto imported = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM import_ledger l JOIN session_messages m ON m.session_id=?1 AND +m.project=?2 "
      "AND +m.role=?3 AND m.content=?4 AND m.session_file='sessions.db' WHERE l.source_kind='session_message' "
      "AND l.content_hash=?5 AND l.target_uri='brisel://session/'||?1)");
  if (!imported) return db_error(imported.error());
  std::set<std::pair<std::string, std::string>> pairs;  // (project id, cwd)
  while (true) {
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) break;
    const std::string id = st->column_text(0), project = st->column_text(1), cwd = st->column_text(2),
                      role = st->column_text(3), content = st->column_text(4);
    auto projects = keys.find(project);
    if (projects == keys.end() || !cwd.starts_with('/')) continue;
    const std::string hash = base::digest::to_hex(base::digest::sha256_bytes(id + role + content));
    imported->reset(true);
    if (auto b = imported->bind_all(id, project, role, content, hash); !b) return db_error(b.error());
    auto seen = imported->step();
    if (!seen) return db_error(seen.error());
    if (*seen && imported->column_int64(0) != 0)
      for (const auto& project_id : projects->second) pairs.emplace(project_id, cwd);
  }
  for (const auto& [project_id, cwd] : pairs) {
    auto r = provenance_row(facts, project_id, cwd, "legacy sessions " + sessions_db.string());
    if (auto* e = std::get_if<SkillError>(&r)) return *e;
    rows.provenance.push_back(std::move(std::get<std::array<std::string, 3>>(r)));
  }
  return std::nullopt;
}

}  // namespace

SkillResult<ProjectIdentityRows> plan_project_identities(Database& db, PathFacts& facts) {
  auto loaded = load_legacy_project_key_map(db);
  if (auto* e = std::get_if<SkillError>(&loaded)) return *e;
  const auto& keys = std::get<LegacyProjectKeyMap>(loaded);
  ProjectIdentityRows rows;
  if (keys.empty()) return rows;

  auto add = [&](SkillResult<std::array<std::string, 3>> r) -> std::optional<SkillError> {
    if (auto* e = std::get_if<SkillError>(&r)) return *e;
    rows.provenance.push_back(std::move(std::get<std::array<std::string, 3>>(r)));
    return std::nullopt;
  };

  for (const auto& [key, projects] : keys)
    for (const auto& project_id : projects) {
      rows.legacy_ids.emplace_back(key, project_id);
      if (key.starts_with('/'))
        if (auto e = add(provenance_row(facts, project_id, key, "legacy skills.project absolute path"))) return *e;
    }

  // The repositories of imported project skills' folders.
  auto st = db.prepare(R"SQL(SELECT DISTINCT s.project,p.scope_id,l.source_path
FROM skills s
JOIN skill_migration_map m ON m.legacy_id=CASE WHEN s.name LIKE 'project:%' THEN s.name ELSE 'project:'||s.project||':'||s.name END
JOIN skill_packages p ON p.package_id=m.package_id
JOIN import_ledger l ON l.target_uri='brisel://skills/'||m.legacy_id AND l.source_kind='skill'
WHERE s.scope='project' AND p.scope_kind='project')SQL");
  if (!st) return db_error(st.error());
  while (true) {
    auto row = st->step();
    if (!row) return db_error(row.error());
    if (!*row) break;
    const std::string project_id = st->column_text(1), source_path = st->column_text(2);
    if (!source_path.starts_with('/')) continue;
    auto folder = canonicalize_provenance_path(fs::path(source_path).parent_path());
    if (auto* e = std::get_if<SkillError>(&folder)) return *e;
    auto& dir = std::get<std::optional<fs::path>>(folder);
    if (!dir) continue;
    auto repo = facts.repository_of(*dir);
    if (auto* e = std::get_if<SkillError>(&repo)) return *e;
    auto& info = std::get<std::optional<GitRepositoryInfo>>(repo);
    if (!info) continue;
    if (auto e = add(provenance_row(facts, project_id, info->worktree_root, "skill import " + source_path))) return *e;
  }

  auto databases = legacy_session_databases(db);
  if (auto* e = std::get_if<SkillError>(&databases)) return *e;
  for (const auto& sessions_db : std::get<std::set<fs::path>>(databases))
    if (auto e = ingest_legacy_session_provenance(db, sessions_db, keys, facts, rows)) return *e;
  return rows;
}

std::optional<SkillError> write_project_identities(Database& db, const ProjectIdentityRows& rows) {
  for (const auto& [key, project_id] : rows.legacy_ids)
    if (auto r = db.exec("INSERT OR IGNORE INTO skill_project_legacy_ids(legacy_key,project_id) VALUES(?1,?2)", key,
                         project_id);
        !r)
      return db_error(r.error());
  for (const auto& [project_id, path, source] : rows.provenance)
    if (auto r = db.exec(
            "INSERT OR IGNORE INTO skill_project_provenance(project_id,canonical_path,source) VALUES(?1,?2,?3)",
            project_id, path, source);
        !r)
      return db_error(r.error());
  return std::nullopt;
}

}  // namespace brisel::store
