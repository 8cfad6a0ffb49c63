// Archived tool outputs ("observations"): a tool output too large for the conversation
// is kept whole under <runtime state dir>/observations/objects/<id>.txt (0600, written
// once) and listed in the session's index; the agent pages it back with obs_recall.
//
//   auto rec = archive_observation(session_key, "Bash", call_id, text);
//   std::string shown = bounded_tool_text(text, "Bash", *rec);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json_util.hpp"

namespace velinto_rt {

struct ObservationRecord {
  std::string id;  // "obs_" + 24 lower-case hex
  std::uint64_t chars = 0, lines = 0;
};

inline constexpr std::size_t kArchiveThreshold = 10240;      // characters
inline constexpr std::size_t kReplacementThreshold = 32000;  // characters

// Nothing for an id that is not "obs_" + 24 hex characters.
std::optional<std::filesystem::path> observation_object_path(std::string_view id);
std::filesystem::path observation_index_path(std::string_view session_key);

std::uint64_t count_chars(std::string_view text);
std::uint64_t count_lines(std::string_view text);

// Writes the object (unless the same output is already there) and appends an index line.
// "observation_conflict" when the id exists with other content.
Result<ObservationRecord> archive_observation(const std::string& session_key, const std::string& tool,
                                              const std::string& call_id, const std::string& text);

std::string bounded_tool_text(std::string_view text, const std::string& tool, const ObservationRecord& record);
std::string archived_output_notice(const ObservationRecord& record, const std::string& tool);
// The tool response with its text replaced, in its own shape; nothing for other shapes.
std::optional<json::value> replace_tool_response(const json::value& tool_response, const std::string& text);

// obs_recall: a page or a case-insensitive grep slice of an archived output.
Result<json::value> observation_recall(const json::object& arguments);

}  // namespace velinto_rt
