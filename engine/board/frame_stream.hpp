// Cutting the board socket's byte stream into lines: at most 4 MiB a line, checked before
// bytes are kept, each line valid UTF-8; and the failure each stream error becomes.
//
//   FrameAssembler lines;
//   for (auto& item : lines.feed(chunk)) handle(item);   // a line or a FrameError
//   if (auto end = lines.finish()) handle(*end);          // a partial line at end of stream
//
// After an error item the assembler takes no more bytes: an oversized or broken line is
// never skipped or truncated, the connection ends.
#pragma once

#include "engine/board/failure_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel::board {

struct FrameError {
  enum class Kind { read_error, eof_inside_frame, oversize, invalid_utf8 };
  Kind kind;
  std::string detail;  // the system's text of a read error, the decoder's of bad UTF-8
};

// "Read error: <text>", "EOF within newline-terminated frame; closing connection",
// "Frame exceeds 4194304 byte ceiling; closing connection", "Invalid UTF-8 frame: <text>".
std::string frame_error_text(const FrameError& error);
// Operation "unix_connection"; "frame_stream_broken"/"transport" for a read error or an
// end inside a frame, "frame_invalid"/"integrity" for an oversized or non-UTF-8 line.
Failure frame_error_to_failure(const FrameError& error);
std::string frame_error_to_board_failure(const FrameError& error);  // as failure text

using FrameItem = std::variant<std::string, FrameError>;

class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t max_line_bytes);
  // The complete lines in `bytes`; stops at the first error item.
  std::vector<FrameItem> feed(std::string_view bytes);
  // The end of the stream: an error when a partial line is held.
  std::optional<FrameError> finish() const;
  bool failed() const { return failed_; }

 private:
  std::size_t max_;
  std::string line_;
  bool failed_ = false;
};

}  // namespace brisel::board
