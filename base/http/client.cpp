// The client drives Beast's async operations one at a time on its own io_context, so every
// wait has a deadline (tcp_stream expiry) while the interface stays blocking.
#include "base/http/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <deque>

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

template <typename Initiate>
beast::error_code run_op(net::io_context& ioc, Initiate&& initiate) {
  beast::error_code result;
  bool done = false;
  initiate([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

bool is_closed_error(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::connection_aborted || ec == net::error::bad_descriptor;
}

Error io_error(const beast::error_code& ec, std::string_view what) {
  if (ec == beast::error::timeout) return {"timeout", std::string(what) + ": no answer within the timeout."};
  if (is_closed_error(ec)) return {"closed", std::string(what) + ": the server closed the connection (" + ec.message() + ")."};
  if (ec == bhttp::error::body_limit) return {"too_large", std::string(what) + ": the response body is over the limit."};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return {"bad_response", std::string(what) + ": not a valid HTTP response (" + ec.message() + ")."};
  }
  return {"io_error", std::string(what) + ": " + ec.message()};
}

}  // namespace

struct Client::Impl {
  std::string host;
  std::uint16_t port;
  ClientOptions options;
  net::io_context ioc;
  std::unique_ptr<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  bool reused = false;  // the open connection already carried a request

  void close() {
    if (stream) {
      beast::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->close();
    }
    stream.reset();
    buffer.clear();
    reused = false;
  }

  Result<void> connect() {
    close();
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) return Error{"connect_failed", "Not an IP address: " + host};
    stream = std::make_unique<beast::tcp_stream>(ioc);
    stream->expires_after(options.timeout);
    ec = run_op(ioc, [&](auto h) { stream->async_connect(tcp::endpoint{address, port}, h); });
    if (ec) {
      stream.reset();
      return Error{"connect_failed", "Cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message()};
    }
    return {};
  }
};

namespace {

class Reader final : public ResponseReader {
 public:
  Reader(Client::Impl& impl, std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser)
      : impl_(impl), parser_(std::move(parser)) {
    status_ = static_cast<int>(parser_->get().result_int());
    for (const auto& f : parser_->get()) headers_.add(f.name_string(), f.value());
    keep_alive_ = parser_->get().keep_alive();
    if (parser_->is_done()) end();
  }
  ~Reader() override {
    if (!ended_) impl_.close();  // the rest of the body is still on the wire
  }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  Result<std::optional<std::string>> read_some() override {
    if (!error_.code.empty()) return error_;
    while (!ended_) {
      char buf[16384];
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = sizeof buf;
      impl_.stream->expires_after(impl_.options.timeout);
      auto ec = run_op(impl_.ioc, [&](auto h) { bhttp::async_read_some(*impl_.stream, impl_.buffer, *parser_, h); });
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = sizeof buf - body.size;
      if (ec) {
        error_ = io_error(ec, "Reading the response body");
        ended_ = true;
        impl_.close();
        if (n > 0) return std::optional<std::string>(std::string(buf, n));
        return error_;
      }
      if (parser_->is_done()) end();
      if (n > 0) return std::optional<std::string>(std::string(buf, n));
    }
    return std::optional<std::string>();
  }

  Result<std::optional<SseEvent>> next_event() override {
    while (events_.empty()) {
      auto piece = read_some();
      if (!piece) return piece.error();
      if (!*piece) return std::optional<SseEvent>();
      for (auto& e : sse_.feed(**piece)) events_.push_back(std::move(e));
    }
    SseEvent e = std::move(events_.front());
    events_.pop_front();
    return std::optional<SseEvent>(std::move(e));
  }

  Result<std::string> read_all() override {
    std::string all;
    while (true) {
      auto piece = read_some();
      if (!piece) return piece.error();
      if (!*piece) return all;
      all += **piece;
    }
  }

 private:
  void end() {
    ended_ = true;
    if (!keep_alive_) impl_.close();
  }

  Client::Impl& impl_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  int status_ = 0;
  Headers headers_;
  bool keep_alive_ = true;
  bool ended_ = false;
  Error error_;
  SseParser sse_;
  std::deque<SseEvent> events_;
};

}  // namespace

Client::Client(std::string host, std::uint16_t port, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->options = options;
}

Client::~Client() {
  if (impl_) impl_->close();
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<std::unique_ptr<ResponseReader>> Client::open_stream(const ClientRequest& request) {
  auto& d = *impl_;
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), request.target, 11};
  if (req.method() == bhttp::verb::unknown) req.method_string(request.method);
  req.set(bhttp::field::host, d.host + ":" + std::to_string(d.port));
  req.set(bhttp::field::user_agent, "velinto-http");
  for (const auto& [n, v] : request.headers) req.set(n, v);
  bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                  request.method == "PATCH";
  if (has_body) {
    if (!request.headers.has("content-type")) req.set(bhttp::field::content_type, request.content_type);
    req.body() = request.body;
    req.prepare_payload();
  }
  req.keep_alive(true);

  // A kept-alive connection may have been closed by the server meanwhile; then the request
  // goes out once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!d.stream) {
      if (auto c = d.connect(); !c) return c.error();
    }
    bool was_reused = d.reused;
    d.reused = true;
    d.stream->expires_after(d.options.timeout);
    auto ec = run_op(d.ioc, [&](auto h) { bhttp::async_write(*d.stream, req, h); });
    auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    parser->body_limit(d.options.body_limit);
    if (request.method == "HEAD") parser->skip(true);
    if (!ec) {
      d.stream->expires_after(d.options.timeout);
      ec = run_op(d.ioc, [&](auto h) { bhttp::async_read_header(*d.stream, d.buffer, *parser, h); });
    }
    if (ec) {
      d.close();
      if (was_reused && is_closed_error(ec)) continue;
      return io_error(ec, "Sending " + request.method + " " + request.target);
    }
    return std::unique_ptr<ResponseReader>(std::make_unique<Reader>(d, std::move(parser)));
  }
  return Error{"closed", "The server closed the connection twice in a row."};
}

Result<Response> Client::get(std::string target) {
  ClientRequest r;
  r.target = std::move(target);
  return request(r);
}

Result<Response> Client::post(std::string target, std::string body) {
  ClientRequest r;
  r.method = "POST";
  r.target = std::move(target);
  r.body = std::move(body);
  return request(r);
}

Result<Response> Client::request(const ClientRequest& request) {
  auto reader = open_stream(request);
  if (!reader) return reader.error();
  auto body = (*reader)->read_all();
  if (!body) return body.error();
  Response r;
  r.status = (*reader)->status();
  r.headers = (*reader)->headers();
  r.body = std::move(*body);
  return r;
}

}  // namespace base::http
