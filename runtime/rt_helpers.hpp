// Small pure helpers shared by the todo planner, media tools, monitors, installer,
// outline hooks and MCP tools, specified once so every caller uses the same rule.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"
#include "runtime/small_views.hpp"

namespace velinto_rt {

RtError slug_required_with_peer();
std::string dash_separators(std::string_view text);
std::string strip_dashes(std::string_view text);
std::optional<json::value> json_lane(const json::object& obj);
bool any_id_outside(const std::vector<std::string>& ids, const std::vector<std::string>& list);
// The first live entry describing the same monitor (command, path, cwd), or none.
std::optional<MonitorEntry> find_live_monitor(const std::vector<MonitorEntry>& entries,
                                              const json::object& requested);
std::optional<json::value> find_skill_entry(const json::array& entries, std::string_view name);
bool plugin_enabled(const json::array& list, std::string_view name);
bool extension_enabled(const json::array& list, std::string_view name);
std::optional<std::filesystem::path> find_cursor_agent_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_transcript_by_id(const std::filesystem::path& dir,
                                                           std::string_view id);
std::optional<std::filesystem::path> find_transcript_by_dashed_id(const std::filesystem::path& dir,
                                                                  std::string_view id);
json::object error_object(const RtError& e);

// Output patterns of a monitor: each text element compiled as a regular expression
// (RE2, linear time), or as an escaped literal when it does not compile.
class CompiledPatterns {
 public:
  explicit CompiledPatterns(const json::array& patterns);
  ~CompiledPatterns();
  std::size_t size() const;
  // Index of the first pattern that matches somewhere in `text`, or none.
  std::optional<std::size_t> first_match(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
bool nonblank_member(const json::object& obj, std::string_view name);

}  // namespace velinto_rt
