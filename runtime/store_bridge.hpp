// The bridge to the engine's store: velinto-rt reaches skills, memory, indexed sessions,
// handoff records and team channels only by running `brisel --db <agent dir>/brisel/
// brisel.db --vault <agent dir>/brisel/vault --json <args...>` and reading its JSON.
//
//   auto v = run_store_json({"recall", "-q", "flaky test"}, std::nullopt, 30s);
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

struct StoreOutput {
  std::string out;
  bool success = false;  // exited normally with status 0
  std::string err;
};

// Errors: "brisel_missing", "brisel_timeout" ("brisel <first argument> timed out"), "io".
Result<StoreOutput> run_store_cli(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                  std::chrono::nanoseconds limit);
// The reply as JSON: null for no output, {"text": ...} for output that is not JSON;
// "brisel_failed" with the trimmed standard error (else standard output) on failure.
Result<json::value> run_store_json(const std::vector<std::string>& args, const std::optional<std::string>& input,
                                   std::chrono::nanoseconds limit);
// The store tool is found and its database file exists.
bool store_database_available();

Result<json::value> run_task_handoff(const std::string& cwd, const std::string& session, const json::value& request);
// Indexes a transcript, retrying twice (after 2 s, then 6 s) while the database is locked.
Result<json::value> index_session_transcript(const std::string& transcript_path, const std::string& project);

// The project a folder belongs to: the name of the folder holding its .git (a linked
// worktree is named after its main checkout), else the folder's own name ("default").
std::string project_name_for_dir(const std::filesystem::path& dir);

}  // namespace velinto_rt
