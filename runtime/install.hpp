// Installing the runtime into each agent harness: where each harness keeps what we
// install and how its program is found (claude, codex, cursor, agy, pi), the one runner
// of harness programs, the Codex hook trust through its app-server, the staged plug-in
// folder, the install status and the install itself. Install records live in
// <agent>/state/velinto-rt/installs/<harness>.json.
//
//   auto done = install_harness_integration("claude");   // marketplace add + plugin install
//   json::object status = check_install_status("claude");  // installed, current, ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// ---- places
std::vector<std::string> harness_targets(const std::string& target);
std::optional<std::filesystem::path> harness_plugin_dir(const std::string& harness);
std::filesystem::path codex_agents_dir();
std::vector<std::filesystem::path> harness_search_path();
std::optional<std::filesystem::path> find_on_search_path(const std::string& program);
std::optional<std::filesystem::path> find_harness_cli(const std::string& harness);
std::optional<std::string> read_cli_version(const std::filesystem::path& program);

// ---- running harness programs
// Standard output of a successful run; "cli_failed" or "cli_timeout" otherwise.
Result<std::string> run_harness_cli(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    int limit_seconds);
// (hook key, hook hash) of the runtime's untrusted hooks in a hooks/list answer, depth first.
std::vector<std::pair<std::string, std::string>> collect_codex_hook_candidates(const json::value& answer);
// Marks the runtime's hooks trusted through `codex app-server`; the number marked.
Result<std::int64_t> trust_codex_hooks(const std::filesystem::path& codex);

// ---- plug-in copies
using PluginFiles = std::vector<std::pair<std::string, std::string>>;  // relative path, bytes
Result<PluginFiles> harness_bundle_files(const std::string& harness);
std::vector<std::filesystem::path> plugin_executable_roots(const std::string& harness, const std::filesystem::path& copy);
Status write_plugin_dir(const std::string& harness, const std::filesystem::path& destination);
bool bundle_files_match(const std::string& harness, const std::filesystem::path& folder);
bool plugin_copy_current(const std::string& harness, const std::filesystem::path& folder);
Status validate_plugin_dir(const std::string& harness, const std::filesystem::path& program,
                           const std::filesystem::path& folder);

// ---- status and install
json::object check_install_status(const std::string& harness);
Result<json::object> install_harness_integration(const std::string& harness);

// `velinto-rt <install|uninstall|status|sync> [harness|all]`; returns the exit status.
int run_install_command(const std::string& verb, const std::vector<std::string>& args);

}  // namespace velinto_rt
