// Transcript outlines: the user and assistant messages of a coding agent's transcript
// (Pi journals, Claude Code, Codex, Antigravity, Cursor and flat chat logs), each with an
// id, a one-line preview, a time and its place in the file. No line is ever parsed into a
// value: lines are cut into top-level members and only the needed members are read.
//
//   kc::Json out;  kc::Error err;
//   if (!kc::scan_message_outline_file(path, "auto", 2, out, err)) return fail(err);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace kc {

struct OutlineRecord {
  std::string id;
  std::string parent_id;
  std::string role;
  std::string preview;
  std::int64_t timestamp_ms = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_length = 0;
  std::uint64_t line = 0;
  bool visible = false;
  bool has_media = false;
};

struct ContentSpan {
  std::string text;
  bool has_media = false;
  bool tool_results_only = false;
};

// ---- member readers and content rules ----

std::string span_str(const TopField& field);
void span_timestamp_ms(const TopField& field, std::int64_t& time_ms);
std::string decode_json_string_span(const char* data, std::size_t size, std::size_t max_bytes);
bool extract_prefix_string(std::string_view text, std::string_view key, std::string& out);
ContentSpan extract_content_span(std::string_view value);
std::string clean_preview(std::string text);
void strip_tag_block(std::string& text, std::string_view open, std::string_view close);
void build_result_json(const std::string& format, std::uint64_t total_lines, std::uint64_t branch_entries,
                       const std::vector<OutlineRecord>& records, std::int32_t limit, Json& out);

// ---- the scanners ----

// One line of a transcript: cut at line feeds, numbered from 1, empty lines included.
struct TranscriptLine {
  std::string_view text;
  std::uint64_t offset = 0;
  std::uint64_t number = 0;
};

template <typename Fn>
void for_each_transcript_line(std::string_view file, Fn&& fn) {
  std::size_t pos = 0;
  std::uint64_t number = 0;
  while (pos < file.size()) {
    std::size_t nl = file.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? file.size() : nl;
    fn(TranscriptLine{file.substr(pos, end - pos), pos, ++number});
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string claude_uuid(const TopField& field);
bool span_is_true(const TopField& field);

void scan_pi(const MappedFile& file, std::int32_t limit, Json& out);
void scan_claude(const MappedFile& file, std::int32_t limit, bool hydration, Json& out);
void scan_antigravity(const MappedFile& file, std::int32_t limit, Json& out);
void scan_codex(const MappedFile& file, std::int32_t limit, Json& out);
void scan_generic(const MappedFile& file, std::int32_t limit, Json& out, const std::string& dialect);

}  // namespace kc
