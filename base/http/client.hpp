// A small blocking HTTP/1.1 client for tests and loopback calls: whole responses, or a
// response read as it arrives (chunks, or server-sent events one by one).
//
//   base::http::Client c("127.0.0.1", port);
//   auto r = c.post("/v1/x", json);
//   auto s = c.open_stream(ClientRequest{"POST", "/v1/chat/completions", {}, json});
//   while (auto e = (*s)->next_event()) { if (!*e) break; use(**e); }   // nullopt: end
//
// The connection is kept alive between requests and opened again when the server closed it.
// A Client is used from one thread at a time.
//
// Error codes: "connect_failed", "timeout" (no byte within the timeout), "closed" (the
// server closed the connection before a whole response), "bad_response" (not HTTP),
// "too_large" (over the body limit), "io_error".
#pragma once

#include "base/http/message.hpp"
#include "base/http/sse.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace base::http {

struct ClientRequest {
  std::string method = "GET";
  std::string target = "/";
  Headers headers;
  std::string body;  // sent with Content-Length when not empty or when the method is POST/PUT/PATCH
  std::string content_type = "application/json";
};

struct ClientOptions {
  // How long any single wait (connect, the next bytes of a response) may take.
  std::chrono::milliseconds timeout{30000};
  std::size_t body_limit = 64 * 1024 * 1024;
};

// A response being read as it arrives.
class ResponseReader {
 public:
  virtual ~ResponseReader() = default;
  virtual int status() const = 0;
  virtual const Headers& headers() const = 0;
  // The next piece of the body as it arrived; nullopt at the end of the body.
  virtual Result<std::optional<std::string>> read_some() = 0;
  // The next server-sent event; nullopt at the end of the body. An unfinished event left
  // at the end is an error "closed".
  virtual Result<std::optional<SseEvent>> next_event() = 0;
  // Reads the rest of the body.
  virtual Result<std::string> read_all() = 0;
};

class Client {
 public:
  Client(std::string host, std::uint16_t port, ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  Result<Response> request(const ClientRequest& request);
  // Sends the request and returns once the status and headers are in. Read the body before
  // the next request on this Client; destroying the reader early closes the connection.
  Result<std::unique_ptr<ResponseReader>> open_stream(const ClientRequest& request);

  Result<Response> get(std::string target);
  Result<Response> post(std::string target, std::string body);

  struct Impl;  // defined in client.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
