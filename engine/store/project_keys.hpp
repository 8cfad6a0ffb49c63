// Where migrated skill projects came from: the legacy project keys of the old flat
// skills table and the directories (Git worktrees) their knowledge was imported from.
// Git is asked through the `git` program with a fixed environment; every project path is
// canonical and UTF-8.
//
//   PathFacts facts;                                  // remembers what git answered
//   auto rows = plan_project_identities(db, facts);   // reads only
//   write_project_identities(db, std::get<ProjectIdentityRows>(rows));
#pragma once

#include "base/sqlite.hpp"
#include "engine/store/skill_catalog.hpp"
#include "engine/store/skill_error.hpp"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brisel::store {

struct GitRepositoryInfo {
  std::filesystem::path common_dir;     // canonical; shared by every worktree
  std::filesystem::path worktree_root;  // canonical top of the worktree holding the directory
};

// Absolute path with links, "." and ".." resolved, or INVALID_ARGUMENT
// "cannot resolve path <path>: <error>".
SkillResult<std::filesystem::path> canonicalize_request_path(const std::filesystem::path& path);
// The canonical path, nothing when the path no longer exists, IO_ERROR otherwise.
SkillResult<std::optional<std::filesystem::path>> canonicalize_provenance_path(const std::filesystem::path& path);
// The path as text, or PATH_INVALID when it is not UTF-8.
SkillResult<std::string> require_utf8_project_path(const std::filesystem::path& path);

// The repository holding `dir`, or nothing outside any repository. Runs `git -C dir`
// without the caller's GIT_* variables and with LC_ALL=C.
SkillResult<std::optional<GitRepositoryInfo>> discover_git_repository(const std::filesystem::path& dir);

// The worktree root, then the repository's other worktrees as `git worktree list` names
// them (absolute, each once). IO_ERROR "Git worktree discovery failed: {stderr}".
SkillResult<std::vector<std::filesystem::path>> list_git_worktrees(const GitRepositoryInfo& repository);

// Each legacy project key of a migrated project skill, with the projects its skills now
// live in.
using LegacyProjectKeyMap = std::map<std::string, std::set<std::string>>;
SkillResult<LegacyProjectKeyMap> load_legacy_project_key_map(base::sqlite::Database& db);

// Repository answers per directory, so that a second pass over the same data (under the
// write lock) does not run git again.
class PathFacts {
 public:
  SkillResult<std::optional<GitRepositoryInfo>> repository_of(const std::filesystem::path& canonical_dir);

 private:
  std::map<std::filesystem::path, SkillResult<std::optional<GitRepositoryInfo>>> repositories_;
};

struct ProjectIdentityRows {
  std::vector<std::pair<std::string, std::string>> legacy_ids;   // (legacy key, project id)
  std::vector<std::array<std::string, 3>> provenance;            // (project id, path, source)
  bool operator==(const ProjectIdentityRows&) const = default;
};

// Reads the legacy keys of migrated projects and the paths they can be proven by: an
// absolute legacy key, the Git worktree of an imported skill's folder, and the working
// folders of imported legacy sessions. Writes nothing.
SkillResult<ProjectIdentityRows> plan_project_identities(base::sqlite::Database& db, PathFacts& facts);
// Adds the rows (existing rows are kept). Nothing, or the error.
std::optional<SkillError> write_project_identities(base::sqlite::Database& db, const ProjectIdentityRows& rows);

}  // namespace brisel::store
