// Skills context handles: the owner-only file a caller names with --context-file on every
// skills request. The engine writes it under <engine root>/contexts and registers its
// exact content in skill_context_handles, so a copied, edited or foreign file is refused.
//
//   TRY_ASSIGN(issued, api::issue_context_handle(db, engine_root, cwd));   // {"context_handle",...}
//   TRY_ASSIGN(context, api::load_context_handle_file(db, "/root/contexts/<id>.json",
//                                                     api::ContextMode::request));
//   context.user_id;   // the identity the handle was issued to, still current
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/store/skill_catalog.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace brisel::skills::api {

// request: the binding is resolved again from the recorded directory and must still be
// the recorded one. session: the binding recorded at issue is used as it stands.
enum class ContextMode { request, session };

struct ContextHandle {
  std::string context_id;
  std::string user_id;
  std::string device_id;
  std::optional<std::string> project_id;
  std::string cwd;
  records::Value document;  // the issued JSON
};

// Resolves the directory's project (registering its repository the first time), writes
// <root>/contexts/<uuid>.json (0600, created exclusively, synced) and registers its text.
// The reply: {"catalog_generation","context_handle","project_id","user_id"}.
store::SkillResult<records::Value> issue_context_handle(base::sqlite::Database& db,
                                                        const std::filesystem::path& engine_root,
                                                        const std::filesystem::path& working_directory);

// Opens the file without following a link or blocking; it must be a regular file of the
// effective user, mode exactly 0600, at most 16384 bytes, JSON with a "context_id" that
// this store registered with the same value, and a "cwd". Refusals are
// AUTHORIZATION_REQUIRED with the loader's texts; a registry failure is DB_ERROR.
store::SkillResult<ContextHandle> load_context_handle_file(base::sqlite::Database& db,
                                                           const std::filesystem::path& path, ContextMode mode);

}  // namespace brisel::skills::api
