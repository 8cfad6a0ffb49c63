// The entry of one typed skills request (`brisel skills <verb> --request-json -`): read
// the request document, check it against the verb's schema, obtain the caller's context
// handle, find the engine root, route the verb to its operation and wrap the result in
// the success envelope. Failures come back as SkillErrors for the reply printer.
//
//   TRY_ASSIGN(request, api::read_skill_request(STDIN_FILENO));
//   api::SkillRequestEnv env{db, db_path, blobs_dir, *shared};
//   auto reply = api::run_skill_request(env, "catalog", request, context_file);
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/api/context_handles.hpp"
#include "engine/skills/api/shared_verbs.hpp"
#include "engine/store/skill_catalog.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brisel::skills::api {

inline constexpr size_t kMaxRequestBytes = 33554432;  // 32 MiB

// Reads the descriptor to its end (at most one byte past 32 MiB) and parses one JSON
// value. INVALID_ARGUMENT "stdin read failed: {}", LIMIT_EXCEEDED "request exceeds 32 MiB",
// INVALID_ARGUMENT "request is not valid JSON: {}".
store::SkillResult<records::Value> read_skill_request(int fd);

// What one request works on: the store, its database file (the engine root is the folder
// that holds it), the blob directory and the sharing service.
struct SkillRequestEnv {
  base::sqlite::Database& db;
  std::optional<std::filesystem::path> db_path;
  std::filesystem::path blobs;
  SharedSkillVerbs& shared;
};

// The folder of the database file, or IO_ERROR "store has no engine root on disk".
store::SkillResult<std::filesystem::path> skill_engine_root(const SkillRequestEnv& env);

// IDENTITY_REQUIRED "--context-file is required for this request" without a path, else
// the loaded handle (request mode) or the loader's refusal.
store::SkillResult<ContextHandle> require_context_handle(base::sqlite::Database& db,
                                                         const std::optional<std::filesystem::path>& context_file);

// Checks, routes and answers one request; writes nothing before routing.
store::SkillResult<records::Value> run_skill_request(SkillRequestEnv& env, std::string_view verb,
                                                     const records::Value& request,
                                                     const std::optional<std::filesystem::path>& context_file);

// What a verb's operation is handed.
struct VerbCall {
  SkillRequestEnv& env;
  std::string_view verb;
  const records::Value& request;
  const ContextHandle& context;
  std::optional<std::filesystem::path> root;  // present where the verb needs it
};

}  // namespace brisel::skills::api
