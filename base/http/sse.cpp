#include "base/http/sse.hpp"

namespace base::http {

std::string format_sse(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // Every line of the payload gets its own "data:" field; the reader joins them with '\n'.
  std::size_t start = 0;
  while (true) {
    std::size_t end = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  for (char c : bytes) {
    if (c == '\n' && last_was_cr_) {  // the LF of a CRLF: the line was taken at the CR
      last_was_cr_ = false;
      continue;
    }
    last_was_cr_ = (c == '\r');
    if (c == '\n' || c == '\r') {
      take_line(line_, out);
      line_.clear();
    } else {
      line_ += c;
    }
  }
  return out;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {  // a blank line dispatches the event collected so far
    if (has_fields_) out.push_back(std::move(pending_));
    pending_ = {};
    has_fields_ = false;
    data_lines_ = 0;
    return;
  }
  if (line.front() == ':') return;  // comment, used as a keep-alive ping
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    pending_.event = value;
  } else if (field == "data") {
    if (data_lines_++ > 0) pending_.data += '\n';
    pending_.data += value;
  } else if (field == "id") {
    pending_.id = value;
  } else {
    return;
  }
  has_fields_ = true;
}

}  // namespace base::http
