// Which revision of a package a read uses: the named one when it belongs to the package
// and is content, otherwise the package's single live head.
//
//   auto digest = skills::resolve_package_revision(db, package_id, std::nullopt);
#pragma once

#include "base/sqlite.hpp"
#include "engine/skills/skill_uri.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

// With `revision`: NOT_FOUND_OR_DENIED "revision does not belong to this package",
// PACKAGE_DELETED "revision is a tombstone". Without: the single content head, else
// PACKAGE_CONFLICTED "package has multiple heads; select an exact revision to inspect" or
// PACKAGE_DELETED "package is deleted". Catalog failures are returned unchanged.
SkillResult<std::string> resolve_package_revision(base::sqlite::Database& db, std::string_view package_id,
                                                  const std::optional<std::string>& revision);

}  // namespace brisel::skills
