// Which skill project a working directory belongs to, and the registration of a Git
// repository as a project the first time an identity works in it. Resolution order:
// the nearest exact directory binding, the repository's registration, bindings and
// migrated provenance at the repository's worktrees, and last a new project. Where these
// disagree the caller is asked to bind the directory explicitly.
//
//   TRY_ASSIGN(context, ensure_skill_project_for_repo(db, cwd));   // may register
//   TRY_ASSIGN(project, resolve_project_for_path(db, cwd));          // never writes
#pragma once

#include "base/sqlite.hpp"
#include "engine/skills/local_identity.hpp"
#include "engine/store/skill_catalog.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace brisel::skills {

struct ProjectContext {
  LocalIdentity identity;
  std::optional<std::filesystem::path> directory;  // canonical, when one was given
  std::optional<std::string> project_id;
};

// IDENTITY_REQUIRED "no local identity; run 'brisel identity init --local' first" without
// an identity. With a directory: resolves, or registers its repository, in one immediate
// transaction, and checks that the identity may read the project.
store::SkillResult<ProjectContext> ensure_skill_project_for_repo(base::sqlite::Database& db,
                                                                 const std::optional<std::filesystem::path>& directory);

// The project of the directory, or nothing; no transaction, no write, no authorization.
store::SkillResult<std::optional<std::string>> resolve_project_for_path(base::sqlite::Database& db,
                                                                        const std::filesystem::path& directory);

// A new project owned by `owner_user_id` (which must be the local user) bound to the
// directory; PROJECT_BINDING_AMBIGUOUS when the directory already resolves to one.
store::SkillResult<std::string> project_init(base::sqlite::Database& db, std::string_view owner_user_id,
                                             std::string_view display_name, const std::filesystem::path& directory);

// Binds the directory to an existing project the identity may write.
std::optional<store::SkillError> project_bind(base::sqlite::Database& db, std::string_view project_id,
                                              const std::filesystem::path& directory);

}  // namespace brisel::skills
