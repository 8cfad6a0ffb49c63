// The HTTP framing of the workspace MCP server: one request read from a connection's bytes
// (head up to 64 KiB, body up to 4 MiB, Content-Length or chunked), the exact response
// bytes, and the token comparison. No sockets here: the server feeds the reader what it
// receives, so every framing rule is testable on plain strings.
//
//   HttpRequestReader reader;
//   auto status = reader.feed(chunk);          // needMore, complete or dropped
//   if (peerClosed) status = reader.finish();
//   if (status == HttpRequestReader::Status::complete) handle(reader.request());
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace velinto::control {

inline constexpr size_t kMaxHeadBytes = 65536;
inline constexpr size_t kMaxBodyBytes = 4194304;
inline constexpr size_t kReceiveBytes = 65536;

struct ParsedHttpRequest {
  std::string method;                          // upper case
  std::string path;                            // the target without its query; "/" when empty
  std::map<std::string, std::string> headers;  // lower-case names; a later equal name wins
  std::string body;
};

class HttpRequestReader {
 public:
  enum class Status { needMore, complete, dropped };
  // Takes the next received bytes. Once complete or dropped, further bytes are ignored.
  Status feed(std::string_view bytes);
  // The peer sent nothing more: a Content-Length body that ended early is complete with
  // what came; a head or a chunked body that ended early is dropped.
  Status finish();
  Status status() const { return status_; }
  const ParsedHttpRequest& request() const { return request_; }

 private:
  enum class Phase { head, lengthBody, chunked, done };
  Status parseHead();
  Status advanceChunked();
  Status drop() { phase_ = Phase::done; return status_ = Status::dropped; }
  Status complete() { phase_ = Phase::done; return status_ = Status::complete; }

  Phase phase_ = Phase::head;
  Status status_ = Status::needMore;
  std::string buffer_;  // head bytes, then undecoded body bytes
  size_t expected_ = 0;
  ParsedHttpRequest request_;
};

// "HTTP/1.1 <status> <reason>" with Content-Type application/json, Content-Length and
// "Connection: close", then the body.
std::string httpResponse(int status, std::string_view reason, std::string_view jsonBody);
// The same with no body and no Content-Type.
std::string httpEmpty(int status, std::string_view reason);

// Compares every byte pair, so the time taken does not depend on where texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Removes tabs and Unicode space separators (and, with lineBreaks, CR and LF and the other
// newline characters) from both ends of UTF-8 text.
std::string trimSpaces(std::string_view text, bool lineBreaks = false);

}  // namespace velinto::control
