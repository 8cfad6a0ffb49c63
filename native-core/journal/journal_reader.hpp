// The one reader of the session journal format (Pi-compatible JSONL): line framing and the
// entry envelope. Every reader of journals in the tree goes through this module, so the
// framing rules live in one place: the native core's index, and the app's session store.
//
// Framing: lines end at a line feed (the last line may lack one); the spaces, tabs and
// carriage returns at a line's end are not part of it; lines that are then empty are
// skipped. The first non-blank line is the header ("type" "session"), every later one an
// entry whose envelope is "type", "id", "parentId" (required, may be null), "timestamp",
// and optionally "customType" and "name".
//
//   kc::journal::for_each_line(file_text, [&](const kc::journal::Line& line) {
//     kc::journal::Envelope env;  std::string err;
//     if (!kc::journal::read_envelope(line.text, env, err)) return false;  // stop
//     return true;
//   });
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kc::journal {

struct Line {
  std::uint64_t offset = 0;   // byte offset of the line's first byte in the file
  std::uint64_t length = 0;   // without the line feed and the trailing blanks
  std::string_view text;      // a view into the file's bytes
};

inline bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Calls `fn(const Line&)` for every non-blank line in file order; `fn` returns false to
// stop the walk. Reads only inside `file`.
template <typename Fn>
void for_each_line(std::string_view file, Fn&& fn) {
  const char* base = file.data();
  std::size_t pos = 0;
  const std::size_t size = file.size();
  while (pos < size) {
    const void* nl = __builtin_memchr(base + pos, '\n', size - pos);
    std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : size;
    std::size_t trimmed = line_end;
    while (trimmed > pos && is_trailing_blank(base[trimmed - 1])) --trimmed;
    if (trimmed > pos) {
      Line line;
      line.offset = pos;
      line.length = trimmed - pos;
      line.text = std::string_view(base + pos, trimmed - pos);
      if (!fn(line)) return;
    }
    pos = line_end + 1;
  }
}

// The offset just after the file's last line feed: the part that writers have finished.
// Bytes after it are an incomplete trailing record.
std::uint64_t complete_size(std::string_view file);

// The envelope members of one line, read with the top-level field scanner (no line is
// parsed into a value). Texts are decoded strings, or the raw JSON text of a non-string
// value (a numeric id 7 reads as "7", a null parent as empty).
struct Envelope {
  std::string type;
  std::string id;
  std::string parent_id;      // empty for a null or empty parent
  bool has_parent_id = false; // the member was present at all
  std::string custom_type;
  std::string name;
  // Raw value texts of the header members (empty views when absent).
  std::string_view version_raw;
  std::string_view native_raw;
  std::string cwd;
  std::string_view timestamp_raw;  // raw value text of "timestamp"
};

// False with the scanner's reason when the line is not a JSON object whose members can be
// delimited. Later occurrences of a repeated member win.
bool read_envelope(std::string_view line, Envelope& out, std::string& error);

}  // namespace kc::journal
