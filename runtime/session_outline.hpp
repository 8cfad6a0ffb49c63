// Looking back into a local session without loading its transcript: where each harness
// keeps transcripts (pointer files the hooks leave, then each harness's own folders) and
// the outline (line, role, time, preview of each message; pageable and searchable), or
// one message in full.
//
//   auto outline = build_session_outline("@calm-otter", std::nullopt, read_query_tool_args(args));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/json_util.hpp"
#include "runtime/registry.hpp"

namespace velinto_rt {

struct OutlineQuery {
  std::optional<std::uint64_t> before_line, line;
  std::optional<std::string> query, format;
  std::uint64_t limit = 30;
};
OutlineQuery read_query_tool_args(const json::value& arguments);

// The transcript of a harness session id, searched in Pi, Antigravity, Claude Code,
// Cursor and Codex folders; nothing for ids shorter than 8 or with other characters.
std::optional<std::filesystem::path> find_harness_transcript(std::string_view session_id);

struct ThreadIdentity {
  std::string thread_id, harness, session_id;
};
std::optional<std::filesystem::path> resolve_thread_transcript(const ThreadRegistry& reg, const ThreadIdentity& who);

// `reference`: an absolute transcript path, a @slug, thread id or harness session id;
// without one, the current session's own transcript.
Result<json::object> build_session_outline(const std::optional<std::string>& reference,
                                           const std::optional<ThreadIdentity>& current, const OutlineQuery& query);

}  // namespace velinto_rt
