// Skill loads: resolving a canonical skill URI to one package revision and its manifest
// for a caller, preparing the load record that names where that revision's files are
// materialized for the caller's context, and reading a file of a load back only through
// the record that says it was verified.
//
//   skills::Materializer loads(authorize);   // the engine's scope authorization
//   auto load = loads.open_load({db, store_root}, caller, "brisel://skills/team/core/review", context);
//   auto bytes = loads.read_materialized({db, store_root}, std::get<SkillLoadRecord>(load), "SKILL.md");
//
// Nothing here writes: a failed resolution or read leaves no trace.
#pragma once

#include "base/sqlite.hpp"
#include "engine/skills/skill_uri.hpp"
#include "engine/store/skill_catalog.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

// Who loads: the user and device, and the project and session they work in, if any.
struct SkillCaller {
  std::string user_id;
  std::string device_id;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
};

// The store a load works on: its connection and the folder that holds the database.
struct SkillStoreAccess {
  base::sqlite::Database& db;
  std::filesystem::path root;
};

// Nothing when the caller may perform `action` on the scope, else the refusal.
using ScopeAuthorizer = std::function<std::optional<SkillError>(
    const SkillCaller& caller, base::sqlite::Database& db, const records::SkillScope& scope, std::string_view action)>;

struct SkillLoadTarget {
  SkillUri uri;
  store::PackageRow package;
  std::string revision_digest;
  std::string manifest_digest;
};

struct SkillLoadRecord {
  std::string load_id;  // "load_" + a random version-4 UUID
  std::string uri;      // the package's canonical URI
  store::PackageRow package;
  std::string revision_digest;
  std::string manifest_digest;
  std::string context_digest;
  std::filesystem::path materialization_dir;
  std::string context;  // the caller's context text
};

// "blake3:" digest under "brisel.skill.context.v2" of
// "store={root}|context={context}|user={user}|device={device}|project={project}|session={session}",
// the root in canonical form when it resolves, absent project and session empty.
std::string skill_context_digest(const std::filesystem::path& store_root, std::string_view context,
                                 const SkillCaller& caller);

class Materializer {
 public:
  explicit Materializer(ScopeAuthorizer authorize) : authorize_(std::move(authorize)) {}

  // Parses the URI, authorizes "read" on its scope and resolves the package, the revision
  // (the named one must be a current head) and its manifest digest.
  SkillResult<SkillLoadTarget> select_load_revision(SkillStoreAccess store, const SkillCaller& caller,
                                                    std::string_view uri) const;

  // Resolves the URI and prepares a load record for the context; writes nothing.
  SkillResult<SkillLoadRecord> open_load(SkillStoreAccess store, const SkillCaller& caller, std::string_view uri,
                                         std::string_view context) const;

  // One file of the load, read only when its materialization row is 'verified' and its
  // bytes still match. A path that is not a package path (absolute, "..") is refused with
  // PATH_INVALID before it is joined to the load's folder.
  SkillResult<std::string> read_materialized(SkillStoreAccess store, const SkillLoadRecord& load,
                                             std::string_view path) const;

 private:
  ScopeAuthorizer authorize_;
};

}  // namespace brisel::skills
