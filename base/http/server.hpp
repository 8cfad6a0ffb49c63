// A small HTTP/1.1 server for loopback services: routes, plain and streamed responses
// (chunked, flushed per write, so server-sent events arrive one by one), keep-alive, a
// body-size limit and a graceful stop.
//
//   base::http::Server server;
//   server.route("GET", "/health", [](const Request&) { return Response::json(200, "{}"); });
//   auto port = server.start();            // binds 127.0.0.1 on an ephemeral port
//
// Threads: each connection is served on its own thread, so handlers may block (sleep,
// wait for a child process, stream for minutes). Handlers for different connections run
// at the same time; make shared state thread-safe. Routes must be added before start().
//
// Errors the server answers by itself: 400 for a malformed request (then closes), 404 for
// an unknown path, 405 for a known path with another method, 413 when the body is over
// `body_limit`, 500 when a handler throws. Bodies are JSON: {"error":{"type","message"}};
// a service with its own error format answers the 413 itself (ServerOptions::body_too_large).
//
// Accepted sockets have TCP_NODELAY set: streamed chunks leave at once instead of waiting
// for the previous packet's acknowledgement.
//
// Under load the server keeps serving: a failed accept (out of descriptors, memory or
// threads) is retried after a short pause, connections are capped (ServerOptions), and
// connections that send nothing give way to new ones.
#pragma once

#include "base/http/message.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace base::http {

// The response side of one request, for handlers that stream. Either respond() once, or
// start() and then write() any number of chunks. Each write is sent and flushed before it
// returns. A handler that returns without answering gets a 500 (or, when streaming, the
// stream is finished for it).
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;

  // Sends a whole response. Returns false when the client is gone.
  virtual bool respond(const Response& response) = 0;
  // Sends the status and headers of a chunked response.
  virtual bool start(int status, const Headers& headers) = 0;
  // start() and the first chunk in one write (one packet on the wire): for streams where
  // the time to the first byte of data matters.
  virtual bool start_with(int status, const Headers& headers, std::string_view first_data);
  // Sends one chunk (start() with 200 first when not started). Empty data sends nothing.
  // Returns false when the client is gone (the handler should stop then).
  virtual bool write(std::string_view data) = 0;
  // Ends a streamed response properly (the handler returning does the same).
  virtual bool finish() = 0;
  // Closes the connection at once, leaving the response unfinished: the client sees a
  // stream cut off in the middle. For tests of clients' error handling.
  virtual void drop() = 0;
  // True once respond(), start() or drop() was called.
  virtual bool answered() const = 0;
  // Pauses the handler for `duration`, returning early with false when the server is
  // stopping. Handlers that wait should wait here, so stop() never hangs on them.
  virtual bool wait_for(std::chrono::milliseconds duration) = 0;
  // True once the client has closed or reset the connection (a client that only shut down
  // its sending side counts as gone too). Checks without blocking and without consuming
  // anything the client sent; a handler that waits a long time before it answers calls
  // this now and then to give up work nobody will receive.
  virtual bool client_gone() { return false; }

  // start() with text/event-stream headers (no-cache, keep-alive).
  bool start_sse();
  // One server-sent event (see format_sse).
  bool send_event(std::string_view event, std::string_view data);
};

using Handler = std::function<Response(const Request&)>;
using StreamHandler = std::function<void(const Request&, ResponseStream&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";  // keep services on loopback
  std::uint16_t port = 0;          // 0: an ephemeral port, see Server::port()
  std::size_t body_limit = 8 * 1024 * 1024;
  // The answer to a body over `body_limit`, given the request without its body (method,
  // target, headers, peer). Unset: the server's JSON 413. The connection closes afterwards.
  std::function<Response(const Request& head)> body_too_large;
  std::size_t header_limit = 64 * 1024;
  // A keep-alive connection with no new request for this long is closed; so is one that
  // takes longer than this to send a request it has started.
  std::chrono::milliseconds idle_timeout{30000};
  // A new connection must deliver its first request head within this time, so connections
  // that never speak cannot hold their places for the whole idle_timeout.
  std::chrono::milliseconds head_timeout{10000};
  // stop() waits this long for requests in progress before cutting them off.
  std::chrono::milliseconds stop_grace{5000};
  // Open connections, in total and per client address. The total is also held below what
  // the open-file limit leaves after a quarter of it is kept for the rest of the process
  // (each connection costs four descriptors). At a limit, a connection waiting for its
  // next request head (the oldest first; of the same address for the per-address limit)
  // is closed to make room; when none waits, the new connection is closed at once.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 64;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `method` "*" matches any method. `path` matches exactly, or, when it ends in "/*",
  // every path under that prefix; "*" alone matches every path. Earlier routes win.
  void route(std::string method, std::string path, Handler handler);
  void route_stream(std::string method, std::string path, StreamHandler handler);

  // Binds and starts accepting. Returns the bound port. Error "bind_failed" when the
  // address is taken or invalid, "already_started" when called twice.
  Result<std::uint16_t> start();
  std::uint16_t port() const;
  // The connection cap in force: max_connections, lowered to fit the open-file limit.
  std::size_t connection_cap() const;

  // Stops accepting, closes idle keep-alive connections, lets requests in progress finish
  // (up to stop_grace, then cuts them off) and joins every thread. Safe to call twice.
  void stop();

  struct Impl;  // defined in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
