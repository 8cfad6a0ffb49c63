// The server runs one thread that accepts, and one thread per connection. Each connection
// thread owns an io_context and drives its socket with Beast's async operations run to
// completion one at a time: that gives every read and write a deadline (tcp_stream
// expiry) and lets stop() close an idle connection by posting to its context, while
// handlers stay plain blocking functions.
#include "base/http/server.hpp"

#include "base/http/sse.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

bool ResponseStream::start_sse() {
  Headers h{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  return start(200, h);
}

bool ResponseStream::start_with(int status, const Headers& headers, std::string_view first_data) {
  return start(status, headers) && write(first_data);
}

bool ResponseStream::send_event(std::string_view event, std::string_view data) {
  return write(format_sse(event, data));
}

namespace {

// Runs one async operation on `ioc` until it completes, and returns its error code.
template <typename Initiate>
beast::error_code run_op(net::io_context& ioc, Initiate&& initiate) {
  beast::error_code result;
  bool done = false;
  initiate([&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

struct Route {
  std::string method;
  std::string path;
  StreamHandler handler;

  bool path_matches(std::string_view p) const {
    if (path == "*") return true;
    if (path.size() >= 2 && path.ends_with("/*")) {
      std::string_view prefix(path.data(), path.size() - 1);  // keeps the slash
      return p.starts_with(prefix) || p == prefix.substr(0, prefix.size() - 1);
    }
    return p == path;
  }
  bool method_matches(std::string_view m) const { return method == "*" || method == m; }
};

struct Connection {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  std::thread thread;
  std::atomic<bool> idle{true};  // waiting for a request head
  std::atomic<bool> done{false};
  std::atomic<bool> evicted{false};  // asked to close to make room
  bool first_request = true;
  std::string peer_address;  // set when accepted
  std::uint16_t peer_port = 0;

  // Closes the socket from any thread: the close runs on the connection's own context,
  // the next time it waits for I/O.
  void close_soon() {
    net::post(ioc, [this] {
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    });
  }

  // Closes the connection only if it is still waiting for a request head when the close
  // runs on its context: a request that arrived meanwhile is served, and the connection
  // counts again.
  void close_if_idle() {
    net::post(ioc, [this] {
      if (!idle) {
        evicted = false;
        return;
      }
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.close();
    });
  }
};

// Descriptors one connection holds: its socket, and its io_context's epoll, eventfd and
// timerfd.
constexpr std::size_t kDescriptorsPerConnection = 4;

// max_connections, lowered so the connections leave a quarter of the open-file limit (at
// least 64 descriptors) to the rest of the process: pipes for child processes, files.
std::size_t fitting_connection_cap(std::size_t max_connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return max_connections;
  std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(64, files / 4);
  std::size_t fit = files > reserve ? (files - reserve) / kDescriptorsPerConnection : 1;
  return std::max<std::size_t>(1, std::min(max_connections, fit));
}

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::vector<Route> routes;

  net::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  net::steady_timer accept_pause{accept_ioc};
  std::thread accept_thread;
  std::uint16_t port = 0;
  std::size_t cap = 0;
  bool started = false;

  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::list<std::shared_ptr<Connection>> connections;

  void accept_next();
  void accept_after(std::chrono::milliseconds pause);
  void accept_ready();
  void admit(int fd);
  bool make_room_locked(const std::string& peer);
  void serve(Connection& c);
  bool handle_one(Connection& c, beast::flat_buffer& buffer, bool& keep_alive);
  const Route* find_route(const Request& r, bool& path_known) const;
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void reap_finished_locked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

// The ResponseStream of one request on one connection.
class ConnectionStream final : public ResponseStream {
 public:
  ConnectionStream(Connection& c, Server::Impl& server, bool head, unsigned version, bool keep_alive)
      : c_(c), server_(server), head_(head), version_(version), keep_alive_(keep_alive) {}

  bool respond(const Response& r) override {
    if (answered_) return false;
    answered_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version_};
    for (const auto& [n, v] : r.headers) res.insert(n, v);
    res.keep_alive(keep_alive_ && !server_.is_stopping());
    if (head_) {
      res.content_length(r.body.size());
    } else {
      res.body() = r.body;
      res.prepare_payload();
    }
    c_.stream.expires_after(server_.options.idle_timeout);
    auto ec = run_op(c_.ioc, [&](auto h) { bhttp::async_write(c_.stream, res, h); });
    if (ec) broken_ = true;
    finished_ = true;
    return !ec;
  }

  bool start(int status, const Headers& headers) override { return start_with(status, headers, {}); }

  // The header block and the first chunk leave in a single write.
  bool start_with(int status, const Headers& headers, std::string_view first_data) override {
    if (answered_) return false;
    answered_ = true;
    streaming_ = true;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), version_};
    for (const auto& [n, v] : headers) res.insert(n, v);
    res.keep_alive(keep_alive_ && !server_.is_stopping());
    res.chunked(true);
    std::ostringstream wire;
    wire << res.base();  // status line, fields and the blank line
    if (!first_data.empty()) wire << std::hex << first_data.size() << "\r\n" << first_data << "\r\n";
    std::string bytes = std::move(wire).str();
    c_.stream.expires_after(server_.options.idle_timeout);
    auto ec = run_op(c_.ioc, [&](auto h) { net::async_write(c_.stream, net::buffer(bytes), h); });
    if (ec) broken_ = true;
    return !ec;
  }

  bool write(std::string_view data) override {
    if (!answered_ && !start(200, {})) return false;
    if (!streaming_ || finished_ || broken_) return false;
    if (data.empty()) return true;
    c_.stream.expires_after(server_.options.idle_timeout);
    auto ec = run_op(c_.ioc, [&](auto h) {
      net::async_write(c_.stream, bhttp::make_chunk(net::const_buffer(data.data(), data.size())), h);
    });
    if (ec) broken_ = true;
    return !ec;
  }

  bool finish() override {
    if (!streaming_ || finished_) return !broken_;
    finished_ = true;
    if (broken_) return false;
    c_.stream.expires_after(server_.options.idle_timeout);
    auto ec = run_op(c_.ioc, [&](auto h) { net::async_write(c_.stream, bhttp::make_chunk_last(), h); });
    if (ec) broken_ = true;
    return !ec;
  }

  void drop() override {
    answered_ = true;
    broken_ = true;
    beast::error_code ec;
    c_.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c_.stream.close();
  }

  bool answered() const override { return answered_; }
  bool broken() const { return broken_; }

  // Asks the kernel, without waiting and without reading: a closed (FIN) or reset
  // connection reports a hang-up, or readable with nothing to read. Readable with data is
  // a pipelined next request, not a departure.
  bool client_gone() override {
    if (broken_) return true;
    int fd = c_.stream.socket().native_handle();
    if (fd < 0) return true;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) return true;
    if (!(p.revents & POLLIN)) return false;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  bool wait_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(server_.mutex);
    return !server_.stop_cv.wait_for(lock, duration, [this] { return server_.stopping; });
  }

 private:
  Connection& c_;
  Server::Impl& server_;
  bool head_;
  unsigned version_;
  bool keep_alive_;
  bool answered_ = false, streaming_ = false, finished_ = false, broken_ = false;
};

// Writes `r` and marks the connection to close.
void answer_and_close(Connection& c, const ServerOptions& o, const Response& r) {
  int status = r.status;
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  for (const auto& [n, v] : r.headers) res.insert(n, v);
  res.keep_alive(false);
  res.body() = r.body;
  res.prepare_payload();
  c.stream.expires_after(o.idle_timeout);
  run_op(c.ioc, [&](auto h) { bhttp::async_write(c.stream, res, h); });
}

// Answers an error the server detected itself, then the connection closes.
void answer_and_close(Connection& c, const ServerOptions& o, int status, std::string_view type,
                      std::string_view message) {
  answer_and_close(c, o, Response::error(status, type, message));
}

// The request line, headers and peer of a request whose body was not read.
Request request_head(const Connection& c, const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  req.peer_address = c.peer_address;
  req.peer_port = c.peer_port;
  return req;
}

// After an early answer the client may still be sending the body it announced. Closing at
// once would make the kernel reset the connection, and the client would see the reset
// instead of the answer; so stop sending and read and discard for a short while first.
void drain_before_close(Connection& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  std::array<char, 64 * 1024> sink;
  c.stream.expires_after(std::chrono::seconds(1));  // one deadline for the whole drain
  while (!run_op(c.ioc, [&](auto h) { c.stream.async_read_some(net::buffer(sink), h); })) {
  }
}

void answer_too_large(Connection& c, const ServerOptions& o, const bhttp::request_parser<bhttp::string_body>& parser) {
  if (o.body_too_large) {
    Response r;
    try {
      r = o.body_too_large(request_head(c, parser));
    } catch (const std::exception& e) {
      r = Response::error(413, "request_too_large", e.what());
    }
    answer_and_close(c, o, r);
  } else {
    answer_and_close(c, o, 413, "request_too_large",
                     "The request body is larger than " + std::to_string(o.body_limit) + " bytes.");
  }
  drain_before_close(c);
}

}  // namespace

const Route* Server::Impl::find_route(const Request& r, bool& path_known) const {
  path_known = false;
  for (const auto& route : routes) {
    if (!route.path_matches(r.path)) continue;
    path_known = true;
    if (route.method_matches(r.method)) return &route;
  }
  // HEAD is GET without the body: a GET route answers it unless a HEAD route did.
  if (r.method == "HEAD") {
    for (const auto& route : routes) {
      if (route.path_matches(r.path) && route.method == "GET") return &route;
    }
  }
  return nullptr;
}

// Reads and answers one request. Returns false when the connection must close.
bool Server::Impl::handle_one(Connection& c, beast::flat_buffer& buffer, bool& keep_alive) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(options.body_limit);
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));

  c.idle = true;
  c.stream.expires_after(c.first_request ? std::min(options.head_timeout, options.idle_timeout) : options.idle_timeout);
  c.first_request = false;
  auto ec = run_op(c.ioc, [&](auto h) { bhttp::async_read_header(c.stream, buffer, parser, h); });
  c.idle = false;
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
      ec == net::error::connection_reset || ec == net::error::bad_descriptor || ec == net::error::eof) {
    return false;
  }
  if (ec == bhttp::error::body_limit) {  // the declared Content-Length is over the limit
    answer_too_large(c, options, parser);
    return false;
  }
  if (ec == bhttp::error::header_limit) {
    answer_and_close(c, options, 431, "request_header_too_large", "The request header is too large.");
    return false;
  }
  if (ec) {
    answer_and_close(c, options, 400, "bad_request", "The request is not valid HTTP/1.1: " + ec.message());
    return false;
  }
  auto& header = parser.get();
  if (auto len = parser.content_length(); len && *len > options.body_limit) {
    answer_too_large(c, options, parser);
    return false;
  }
  if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, header.version()};
    run_op(c.ioc, [&](auto h) { bhttp::async_write(c.stream, cont, h); });
  }
  ec = run_op(c.ioc, [&](auto h) { bhttp::async_read(c.stream, buffer, parser, h); });
  if (ec == bhttp::error::body_limit) {
    answer_too_large(c, options, parser);
    return false;
  }
  if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == net::error::eof || ec == net::error::operation_aborted) {
    return false;
  }
  if (ec) {
    answer_and_close(c, options, 400, "bad_request", "The request is not valid HTTP/1.1: " + ec.message());
    return false;
  }

  Request req = request_head(c, parser);
  auto msg = parser.release();
  req.body = std::move(msg.body());
  keep_alive = msg.keep_alive() && !is_stopping();

  ConnectionStream out(c, *this, req.method == "HEAD", msg.version(), keep_alive);
  bool path_known = false;
  const Route* route = find_route(req, path_known);
  try {
    if (route) {
      route->handler(req, out);
      if (!out.answered()) out.respond(Response::error(500, "internal_error", "The handler gave no answer."));
      out.finish();
    } else if (path_known) {
      out.respond(Response::error(405, "method_not_allowed", "Method " + req.method + " is not allowed on " + req.path + "."));
    } else {
      out.respond(Response::error(404, "not_found", "No route for " + req.path + "."));
    }
  } catch (const std::exception& e) {
    if (!out.answered()) {
      out.respond(Response::error(500, "internal_error", e.what()));
    } else {
      out.drop();  // a half-sent response cannot be mended
    }
  }
  return !out.broken() && keep_alive && !is_stopping();
}

void Server::Impl::serve(Connection& c) {
  beast::flat_buffer buffer;
  bool keep_alive = true;
  while (!is_stopping()) {
    if (!handle_one(c, buffer, keep_alive)) break;
  }
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.close();
  c.done = true;
}

// Accepting is done by hand (wait until the listener is readable, then accept4) so that
// every failure is an errno here rather than an exception: running out of descriptors,
// memory or threads pauses accepting briefly and never ends the server.
void Server::Impl::accept_next() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      accept_after(std::chrono::milliseconds(50));
      return;
    }
    accept_ready();
  });
}

void Server::Impl::accept_after(std::chrono::milliseconds pause) {
  accept_pause.expires_after(pause);
  accept_pause.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor.is_open()) return;
    accept_next();
  });
}

void Server::Impl::accept_ready() {
  // Takes what is waiting, a bounded batch at a time, then waits again.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (out_of_resources(errno)) {
        // The connection stays in the backlog until descriptors come free.
        accept_after(std::chrono::milliseconds(100));
        return;
      }
      break;  // EAGAIN: nothing more waiting
    }
    admit(fd);
  }
  accept_next();
}

// Room for one more connection of `peer`: true when it fits, possibly after asking an idle
// connection to close.
bool Server::Impl::make_room_locked(const std::string& peer) {
  std::size_t total = 0, of_peer = 0;
  for (const auto& c : connections) {
    if (c->done || c->evicted) continue;
    ++total;
    if (c->peer_address == peer) ++of_peer;
  }
  auto evict_oldest_idle = [&](bool same_peer) {
    for (auto& c : connections) {
      if (c->done || c->evicted || !c->idle || (same_peer && c->peer_address != peer)) continue;
      c->evicted = true;
      c->close_if_idle();
      return true;
    }
    return false;
  };
  if (of_peer >= options.max_connections_per_peer && !evict_oldest_idle(true)) return false;
  if (of_peer >= options.max_connections_per_peer) --total;
  if (total >= cap && !evict_oldest_idle(false)) return false;
  return true;
}

void Server::Impl::admit(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  tcp::endpoint peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || len > peer.capacity()) {
    ::close(fd);
    return;
  }
  std::memcpy(peer.data(), &addr, len);
  peer.resize(len);
  std::string peer_address = peer.address().to_string();
  {
    std::lock_guard lock(mutex);
    reap_finished_locked();
    if (stopping || !make_room_locked(peer_address)) {
      ::close(fd);
      return;
    }
  }
  // The connection's context and thread. Out of descriptors or threads (connections that
  // gave way may still be closing), try again for up to a second before turning the client
  // away; only this thread admits, so the room made above stays.
  std::shared_ptr<Connection> conn;
  for (int attempt = 0;; ++attempt) {
    try {
      conn = std::make_shared<Connection>();
      conn->stream.socket().assign(peer.protocol(), fd);
      fd = -1;
      beast::error_code ec;
      conn->stream.socket().non_blocking(false, ec);
      conn->stream.socket().set_option(tcp::no_delay(true), ec);
      conn->peer_address = peer_address;
      conn->peer_port = peer.port();
      std::lock_guard lock(mutex);
      conn->thread = std::thread([this, c = conn.get()] { serve(*c); });
      connections.push_back(conn);
      return;
    } catch (const std::exception& e) {
      if (fd < 0 || attempt >= 100) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "[http] connection refused: %s\n", e.what());
        return;
      }
      conn.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Server::~Server() { stop(); }

void Server::route(std::string method, std::string path, Handler handler) {
  route_stream(std::move(method), std::move(path),
               [h = std::move(handler)](const Request& r, ResponseStream& out) { out.respond(h(r)); });
}

void Server::route_stream(std::string method, std::string path, StreamHandler handler) {
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

Result<std::uint16_t> Server::start() {
  auto& d = *impl_;
  if (d.started) return Error{"already_started", "The server was already started."};
  beast::error_code ec;
  auto address = net::ip::make_address(d.options.host, ec);
  if (ec) return Error{"bind_failed", "Not an IP address: " + d.options.host};
  tcp::endpoint ep{address, d.options.port};
  d.acceptor.open(ep.protocol(), ec);
  if (!ec) d.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) d.acceptor.bind(ep, ec);
  if (!ec) d.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    d.acceptor.close(ignored);
    return Error{"bind_failed", "Cannot listen on " + d.options.host + ":" + std::to_string(d.options.port) + ": " +
                                    ec.message()};
  }
  d.acceptor.non_blocking(true, ec);
  d.port = d.acceptor.local_endpoint().port();
  d.cap = fitting_connection_cap(d.options.max_connections);
  d.started = true;
  d.accept_next();
  d.accept_thread = std::thread([&d] {
    while (true) {
      try {
        d.accept_ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http] accept loop: %s\n", e.what());
        d.accept_after(std::chrono::milliseconds(100));
      }
    }
  });
  return d.port;
}

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connection_cap() const {
  return impl_->cap ? impl_->cap : fitting_connection_cap(impl_->options.max_connections);
}

void Server::stop() {
  auto& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    if (!d.started) return;
    d.stopping = true;
  }
  d.stop_cv.notify_all();
  net::post(d.accept_ioc, [&d] {
    beast::error_code ec;
    d.acceptor.close(ec);
    d.accept_pause.cancel();
  });
  if (d.accept_thread.joinable()) d.accept_thread.join();

  // Idle keep-alive connections close now; busy ones finish their request (their
  // keep-alive is off now) until the grace period ends.
  std::list<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(d.mutex);
    conns = d.connections;
  }
  for (auto& c : conns) {
    if (c->idle) c->close_soon();
  }
  auto deadline = std::chrono::steady_clock::now() + d.options.stop_grace;
  for (auto& c : conns) {
    while (!c->done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!c->done) c->close_soon();
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  std::lock_guard lock(d.mutex);
  d.connections.clear();
  d.started = false;
}

}  // namespace base::http
