// The host tools that work with this machine rather than with the thread: the GPU lock's
// state (from the native core) and running a GPU model command under the lock through
// kestrum-gpu-lock.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

Result<json::value> gpu_lock_status(const json::object& arguments);
// The run report text: exit code, output and the lock tool's receipt.
Result<json::value> gpu_lock_run(const json::object& arguments);
// The three local audio model packs under ~/Models: installed or not, missing entries,
// and whether each would run locally or through its gateway route.
json::value model_pack_availability();
// zuzi's surfaces through its bundled command line ("missing_program" without it), or a
// flash report of one surface through the owner's quarnwatch package.
Result<json::value> zuzi_workspaces(const json::object& arguments);
// The zuzi tree document and its (workspace, surface) pairs in document order.
Result<json::value> fetch_zuzi_tree(int limit_seconds);
std::vector<std::pair<json::value, json::value>> collect_zuzi_surfaces(const json::value& tree);
// Resuming apps that the system paused when swap ran out is a macOS mechanism.
Result<json::value> swap_pause_tool(const json::object& arguments);

// The single entry of the nine host tools; `session_cwd` is the calling session's working
// tree (the only place besides the scratch folder that telegram_send attaches from).
bool is_host_tool(const std::string& name);
Result<json::value> call_host_tool(const std::string& name, const json::value& arguments, const std::string& session_cwd);
// <runtime state>/scratch: files the runtime's tools write for an agent.
std::filesystem::path runtime_scratch_dir();

}  // namespace velinto_rt
