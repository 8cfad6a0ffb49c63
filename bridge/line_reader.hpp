// Splits a child process's output into lines while holding at most `limit` bytes of any
// one line, so an agent that prints a huge line (or never ends one) cannot grow the bridge
// without bound. A longer line comes out cut to its first `limit` bytes, flagged as cut.
//
//   LineReader out(kAgentLineLimit);
//   out.feed(data, [&](std::string_view line, bool cut) { ... });
//   out.finish(on_line);   // the last line when the stream ended without a line feed
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bridge {

// Longest JSON event line read from an agent; longer ones are skipped.
inline constexpr size_t kAgentLineLimit = 16u << 20;
// Longest line of an agent's standard error that is kept, and the most of it quoted in an
// error answer (its last lines).
inline constexpr size_t kStderrLineLimit = 4096;
inline constexpr size_t kQuotedStderrLimit = 8192;

class LineReader {
 public:
  explicit LineReader(size_t limit) : limit_(limit) {}

  // Calls on_line(line, cut) for every line that `data` completes; the line excludes the
  // line feed and a carriage return before it.
  template <typename OnLine>
  void feed(std::string_view data, OnLine&& on_line) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      keep(piece);
      if (nl == std::string_view::npos) return;
      emit(on_line);
      data.remove_prefix(nl + 1);
    }
  }

  template <typename OnLine>
  void finish(OnLine&& on_line) {
    if (!line_.empty() || cut_) emit(on_line);
  }

 private:
  void keep(std::string_view piece) {
    size_t room = limit_ - line_.size();
    if (piece.size() > room) cut_ = true;
    line_.append(piece.substr(0, room));
  }

  template <typename OnLine>
  void emit(OnLine&& on_line) {
    std::string_view line(line_);
    if (!cut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line, cut_);
    line_.clear();
    cut_ = false;
  }

  size_t limit_;
  std::string line_;
  bool cut_ = false;
};

// The end of `text` that fits in `limit` bytes, starting on a character boundary, with
// "…" in front when something was left out.
inline std::string quoted_tail(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t from = text.size() - limit;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "\xE2\x80\xA6" + text.substr(from);
}

}  // namespace bridge
