// The harness plug-ins: one bundle (relative path -> bytes) holding the Antigravity,
// Claude Code, Codex and Cursor plug-ins that register `velinto-rt mcp` and one
// `velinto-rt hook` command per event, built from the specs folder; the drift check
// against a written bundle; and `velinto-rt emit`.
//
//   auto bundle = build_bundle_from_specs(*locate_specs_dir(std::nullopt));
//   auto drift = check_bundle_drift(specs, "dist");     // "missing x", "changed y", ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

// Paths compare component by component ("a/b" before "a.b").
struct BundlePathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using PluginBundle = std::map<std::string, std::string, BundlePathLess>;

struct BundleInput {
  std::string runtime_rules;
  std::string tool_table;
  std::optional<std::string> logo;
  std::vector<std::pair<std::string, std::string>> skills;  // relative path, bytes
};

struct HookEventEntry {
  std::string event;
  std::optional<std::string> matcher;
  std::uint32_t timeout;
};

std::vector<HookEventEntry> harness_hook_events(const std::string& harness);
std::vector<std::string> mcp_server_args(const std::string& harness);
// Two-space indented JSON and one line feed.
std::string pretty_json_bytes(const json::value& value);

Result<PluginBundle> emit_harness_plugin(const BundleInput& input);

Result<std::filesystem::path> locate_specs_dir(const std::optional<std::string>& explicit_path);
Result<PluginBundle> build_bundle_from_specs(const std::filesystem::path& specs);
Status collect_tree_files(const std::filesystem::path& root, const std::filesystem::path& start,
                          std::vector<std::pair<std::string, std::string>>& out);
Result<PluginBundle> read_bundle_tree(const std::filesystem::path& dir);
Result<std::vector<std::string>> check_bundle_drift(const std::filesystem::path& specs,
                                                    const std::filesystem::path& out);
Result<std::vector<std::string>> install_runtime_binaries(const std::filesystem::path& out);

// `velinto-rt emit [--specs DIR] [--out DIR] [--check] [--with-binary]`.
Result<json::value> run_emit(const std::vector<std::string>& args);

}  // namespace velinto_rt
