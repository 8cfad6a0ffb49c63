// HTTP requests and responses as plain values, shared by the loopback server and client.
// No Beast or Asio here: callers see strings and vectors only.
//
//   base::http::Response r = base::http::Response::json(200, R"({"ok":true})");
//   r.headers.set("Cache-Control", "no-store");
//   if (auto v = request.headers.get("content-type")) use(*v);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

// Header fields in the order they were received or added. Names compare without case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, or nullopt. The view lives as long as this object is unchanged.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field called `name` with one.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping any with the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // as sent: path plus query
  std::string path;    // target without the query string
  std::string query;   // after '?', without it; empty when none
  Headers headers;
  std::string body;
  // The client's IP address as text ("127.0.0.1", "::1", "::ffff:127.0.0.1") and port;
  // empty and 0 for requests that did not come over a socket.
  std::string peer_address;
  std::uint16_t peer_port = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);
  // {"error":{"type":<type>,"message":<message>}} with the given status.
  static Response error(int status, std::string_view type, std::string_view message);
};

// Compares two secrets in a time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// True when the request carries "Authorization: Bearer <token>" with exactly `token`
// (compared in constant time). An empty `token` never matches.
bool has_bearer_token(const Request& request, std::string_view token);

// The standard reason phrase for a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);

// Escapes `s` as the inside of a JSON string (no surrounding quotes).
std::string json_escape(std::string_view s);

}  // namespace base::http
