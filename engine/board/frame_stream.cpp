#include "engine/board/frame_stream.hpp"

#include "base/utf8.hpp"
#include "engine/board/protocol.hpp"

namespace brisel::board {

namespace {

// The decoder's message: where the first ill-formed sequence starts.
std::string utf8_problem(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && base::utf8::decode(text, i)) {
  }
  return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
}

}  // namespace

std::string frame_error_text(const FrameError& error) {
  switch (error.kind) {
    case FrameError::Kind::read_error:
      return "Read error: " + error.detail;
    case FrameError::Kind::eof_inside_frame:
      return "EOF within newline-terminated frame; closing connection";
    case FrameError::Kind::oversize:
      return "Frame exceeds " + std::to_string(kMaxFrameBytes) + " byte ceiling; closing connection";
    case FrameError::Kind::invalid_utf8:
      return "Invalid UTF-8 frame: " + error.detail;
  }
  return {};
}

Failure frame_error_to_failure(const FrameError& error) {
  const bool broken =
      error.kind == FrameError::Kind::read_error || error.kind == FrameError::Kind::eof_inside_frame;
  return new_board_operation_failure("unix_connection", broken ? "frame_stream_broken" : "frame_invalid",
                                     broken ? "transport" : "integrity", frame_error_text(error));
}

std::string frame_error_to_board_failure(const FrameError& error) {
  return failure_to_json_string(frame_error_to_failure(error));
}

FrameAssembler::FrameAssembler(std::size_t max_line_bytes) : max_(max_line_bytes) {}

std::vector<FrameItem> FrameAssembler::feed(std::string_view bytes) {
  std::vector<FrameItem> items;
  while (!failed_ && !bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // The ceiling is checked before anything is kept.
    if (line_.size() + take > max_) {
      failed_ = true;
      items.emplace_back(FrameError{FrameError::Kind::oversize, {}});
      break;
    }
    line_.append(bytes.substr(0, take));
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
    std::string line = std::move(line_);
    line_.clear();
    if (!base::utf8::is_valid(line)) {
      failed_ = true;
      items.emplace_back(FrameError{FrameError::Kind::invalid_utf8, utf8_problem(line)});
      break;
    }
    items.emplace_back(std::move(line));
  }
  return items;
}

std::optional<FrameError> FrameAssembler::finish() const {
  if (failed_ || line_.empty()) return std::nullopt;
  return FrameError{FrameError::Kind::eof_inside_frame, {}};
}

}  // namespace brisel::board
