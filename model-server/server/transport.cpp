#include "model-server/server/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "model-server/heads/head_pack.hpp"
#include "model-server/server/orn_json.hpp"
#include "model-server/server/orn_server.hpp"

namespace qx11::orn {
namespace json = boost::json;

namespace {

// A client that has not finished its request head by then is dropped, so one idle
// connection cannot hold the single-threaded loop for long.
constexpr int kHeadDeadlineMs = 5000;
constexpr int kIoTimeoutSeconds = 60;

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    default: return "Internal Server Error";
  }
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t w = ::send(fd, data, size, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

void sendResponse(int fd, int status, const std::string& body) {
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\nConnection: "
                              "close\r\n\r\n",
                              status, reasonOf(status), body.size());
  if (!writeAll(fd, head, static_cast<size_t>(n))) return;
  writeAll(fd, body.data(), body.size());
}

std::string errorBody(const std::string& message) { return jsonFromObject(json::object{{"error", lossyUtf8(message)}}); }

// One read of at most 8192 bytes; 0 at end of stream, -1 on failure or time-out.
ssize_t readSome(int fd, std::string& buffer, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    break;
  }
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    return n;
  }
}

struct Reply {
  int status = 0;  // 0: close without a response
  std::string body;
};

const std::pair<const char*, const char*> kRoutes[] = {
    {"/v1/primovane", "primovane"}, {"/v1/orn/multi", "multi"},         {"/v1/orn/embed", "embed"},
    {"/v1/orn/mv/index", "mv_index"}, {"/v1/orn/mv/search", "mv_search"}, {"/v1/orn/voice", "voice"},
};

Reply handleConnection(OrnServer& server, int fd) {
  const auto headDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadDeadlineMs);
  std::string buffer;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline - std::chrono::steady_clock::now());
    const ssize_t n = left.count() > 0 ? readSome(fd, buffer, static_cast<int>(left.count())) : -1;
    if (n <= 0) {
      if (buffer.empty()) return {};
      return {400, errorBody("connection closed before headers")};
    }
    if (buffer.size() > kMaxHttpHeaderBytes) return {400, errorBody("request headers exceed 1 MiB")};
    headEnd = buffer.find("\r\n\r\n");
  }
  HttpRequestHead head;
  std::string error;
  if (!parseRequestHead(std::string_view(buffer).substr(0, headEnd), head, error)) return {400, errorBody(error)};
  if (head.contentLength > kMaxHttpBodyBytes) return {413, errorBody("request body exceeds the 64 MiB limit")};
  std::string body = buffer.substr(headEnd + 4);
  while (body.size() < head.contentLength) {
    if (readSome(fd, body, kIoTimeoutSeconds * 1000) <= 0) return {400, errorBody("connection closed inside the body")};
  }
  body.resize(head.contentLength);

  if (head.path == "/health") {
    if (head.method != "GET") return {405, errorBody("GET /health only")};
    return {200, jsonFromObject(healthJson(server))};
  }
  const char* op = nullptr;
  for (const auto& [path, name] : kRoutes) {
    if (head.path == path) op = name;
  }
  if (op == nullptr) return {404, errorBody("unknown path " + head.path)};
  if (head.method != "POST") return {405, errorBody("POST " + head.path + " only")};
  // A web page may post to loopback addresses; it can set neither a loopback Host for a
  // foreign origin nor a JSON content type without a preflight that this server refuses.
  if (!loopbackHost(head.host)) return {403, errorBody("requests must name a loopback Host")};
  if (!jsonContentType(head.contentType)) {
    return {415, errorBody("requests must carry Content-Type: application/json")};
  }
  json::object request;
  if (!parseJsonObject(body, request)) return {400, errorBody("request body is not a JSON object")};
  json::object response;
  if (!dispatchJson(server, op, request, response, error)) return {400, errorBody(error)};
  return {200, jsonFromObject(response)};
}

}  // namespace

bool parseRequestHead(std::string_view block, HttpRequestHead& head, std::string& error) {
  const size_t lineEnd = block.find("\r\n");
  const std::string_view line = block.substr(0, lineEnd);
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) {
    error = "malformed request line";
    return false;
  }
  head.method = std::string(line.substr(0, s1));
  head.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  head.path = head.target.substr(0, head.target.find('?'));
  size_t at = lineEnd == std::string_view::npos ? block.size() : lineEnd + 2;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view header = block.substr(at, end - at);
    at = end + 2;
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lowerAscii(header.substr(0, colon));
    const std::string_view value = header.substr(colon + 1);
    if (name == "transfer-encoding") {
      error = "requests must carry content-length; chunked bodies are not served";
      return false;
    }
    if (name == "content-length") {
      size_t i = 0;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i >= value.size() || value[i] < '0' || value[i] > '9') {
        error = "invalid content-length";
        return false;
      }
      uint64_t v = 0;
      for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        if (v > kMaxHttpBodyBytes) break;  // already refused by size; stop before overflow
        v = v * 10 + static_cast<uint64_t>(value[i] - '0');
      }
      head.contentLength = v;
    } else if (name == "content-type") {
      head.contentType = std::string(value);
    } else if (name == "host") {
      head.host = std::string(value);
    }
  }
  return true;
}

bool loopbackIpv4(const std::string& host) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool loopbackHost(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string_view name = host;
  if (name.starts_with("[::1]")) {
    name.remove_prefix(5);
  } else {
    const size_t colon = name.find(':');
    const std::string_view hostname = name.substr(0, colon);
    if (lowerAscii(hostname) != "localhost" && !loopbackIpv4(std::string(hostname))) return false;
    name = colon == std::string_view::npos ? std::string_view() : name.substr(colon);
  }
  if (name.empty()) return true;
  if (name.front() != ':' || name.size() < 2 || name.size() > 6) return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool jsonContentType(std::string_view contentType) {
  std::string t = lowerAscii(contentType.substr(0, contentType.find(';')));
  const size_t a = t.find_first_not_of(" \t");
  if (a == std::string::npos) return false;
  const size_t b = t.find_last_not_of(" \t");
  return t.substr(a, b - a + 1) == "application/json";
}

std::string answerStdioLine(OrnServer& server, std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return {};
  json::object request;
  if (!parseJsonObject(line, request)) return "{\"error\":\"line is not a JSON object\"}";
  std::string op;
  if (const json::value* v = request.if_contains("op"); v != nullptr && v->is_string()) {
    op = std::string(v->get_string());
  } else if (request.contains("questions")) {
    op = "primovane";
  } else if (request.contains("texts")) {
    op = "embed";
  } else if (request.contains("state_text")) {
    op = "multi";
  } else if (request.contains("state")) {
    op = "primovane";
  }
  json::object response;
  std::string error;
  if (!dispatchJson(server, op, request, response, error)) return errorBody(error);
  if (const json::value* id = request.if_contains("id"); id != nullptr && !response.contains("id")) {
    response["id"] = *id;
  }
  return jsonFromObject(response);
}

void serveStdio(OrnServer& server) {
  std::fputs("{\"ready\":true,\"service\":\"qx11_orn\",\"mode\":\"stdio\",\"model\":\"corvantis-1.1-orn\"}\n", stdout);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string answer = answerStdioLine(server, line);
    if (answer.empty()) continue;
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

void serveHttp(OrnServer& server, const std::string& host, uint16_t port) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) throw OrnFatal("--host must be a numeric IPv4 address");
  // The server answers anyone who can connect: it listens on loopback only.
  if (!loopbackIpv4(host)) throw OrnFatal("--host must be a loopback address (127.0.0.0/8)");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw OrnFatal(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    throw OrnFatal("cannot bind " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (::listen(listener, 64) != 0) throw OrnFatal(std::string("listen: ") + std::strerror(errno));
  std::printf("{\"ready\":true,\"service\":\"qx11_orn\",\"url\":\"http://%s:%u\"}\n", host.c_str(), unsigned{port});
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::fprintf(stderr, "qx11-orn: accept: %s\n", std::strerror(errno));
      continue;
    }
    timeval tv{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const Reply reply = handleConnection(server, fd);
    if (reply.status != 0) sendResponse(fd, reply.status, reply.body);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace qx11::orn
