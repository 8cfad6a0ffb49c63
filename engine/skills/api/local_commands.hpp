// The skills commands that answer with a bare result object rather than the request
// envelope: the local identity's initialization, the project commands and the issue of a
// skills context. Each returns (reply, exit status); a failure is the error envelope.
//
//   auto [reply, status] = api::run_skills_project_command(store::project_action::List{}, db);
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/store/cli_args.hpp"
#include "engine/store/skill_catalog.hpp"

#include <filesystem>
#include <string>
#include <utility>

namespace brisel::skills::api {

using CommandReply = std::pair<records::Value, int>;

// "node-" and the BLAKE3 hex of the mesh node's public key (69 characters); IO_ERROR
// "device key unavailable: {}" without a node key.
store::SkillResult<std::string> derive_local_device_id();

// {"created","device_id","display_name","user_id"}.
CommandReply run_identity_init(base::sqlite::Database& db, const std::string& display_name);

// project init | bind | list.
CommandReply run_skills_project_command(const store::ProjectAction& command, base::sqlite::Database& db);

// The reply of issue_context_handle.
CommandReply run_skills_context(base::sqlite::Database& db, const std::filesystem::path& engine_root,
                                const std::filesystem::path& working_directory);

}  // namespace brisel::skills::api
