// Server-sent events: the text/event-stream framing, both ways.
//
//   stream.write(base::http::format_sse("message_start", json));   // server side
//   base::http::SseParser p;                                          // client side
//   for (auto& e : p.feed(bytes)) handle(e.event, e.data);
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base::http {

struct SseEvent {
  std::string event;  // "" when the event had no "event:" field
  std::string data;   // "data:" lines joined with '\n'
  std::string id;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// One event as sent on the wire: "event: <event>\n" (when not empty), one "data: " line per
// line of `data`, and the blank line that ends it.
std::string format_sse(std::string_view event, std::string_view data);

// Incremental parser: feed bytes as they arrive, in pieces of any size; complete events come
// out in order. Comments (lines starting with ':') and unknown fields are skipped. Accepts
// LF, CRLF and CR line ends.
class SseParser {
 public:
  std::vector<SseEvent> feed(std::string_view bytes);
  // Bytes held back because the current line or event is not finished yet.
  bool has_partial() const { return !line_.empty() || has_fields_; }

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);

  std::string line_;
  bool last_was_cr_ = false;
  bool has_fields_ = false;
  int data_lines_ = 0;
  SseEvent pending_;
};

}  // namespace base::http
