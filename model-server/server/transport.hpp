// The two ways qx11-orn serves requests: a minimal HTTP/1.1 server on a loopback socket
// (one request per connection, no keep-alive) and JSON lines on standard input and
// output. Both turn a request into an operation and a JSON object for dispatchJson.
//
//   serveStdio(server);                  // returns at the end of input
//   serveHttp(server, "127.0.0.1", 8129);  // never returns; throws OrnFatal on set-up
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx11::orn {

struct OrnServer;

// The parsed head of one HTTP request.
struct HttpRequestHead {
  std::string method, target, path;
  uint64_t contentLength = 0;
  std::string contentType;  // as received, empty when absent
  std::string host;         // as received, empty when absent
};

constexpr uint64_t kMaxHttpHeaderBytes = 1048576;
constexpr uint64_t kMaxHttpBodyBytes = 67108864;

// Parses the header block (everything before the first blank line). False with the
// client's error: "malformed request line", "requests must carry content-length; chunked
// bodies are not served" or "invalid content-length".
bool parseRequestHead(std::string_view block, HttpRequestHead& head, std::string& error);

// A Host header a browser would send only for a loopback origin: 127.0.0.0/8, localhost
// or [::1], with an optional port.
bool loopbackHost(std::string_view host);
// "application/json", with optional parameters after ";".
bool jsonContentType(std::string_view contentType);
// A dotted IPv4 address inside 127.0.0.0/8.
bool loopbackIpv4(const std::string& host);

// Answers one stdio line; "" for a blank line (no output).
std::string answerStdioLine(OrnServer& server, std::string line);

void serveStdio(OrnServer& server);
[[noreturn]] void serveHttp(OrnServer& server, const std::string& host, uint16_t port);

}  // namespace qx11::orn
