// One MCP tool call on loopback, as an agent makes it: connect, POST tools/call
// "velinto_workspace_state" with the bearer token, read the answer until the server closes.
// The workspace MCP server (its own framing, admission, a hop to the main executor for the
// context, the tool) against a minimal Beast server (base/http) answering the same bytes
// to the same request (one thread, read, write, close), in one run; 10,000 calls each,
// one connection per call.
#include "app/control/workspace_mcp_server.hpp"
#include "base/asio_executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using velinto::control::WorkspaceMcpContext;
using velinto::control::WorkspaceMcpServer;

constexpr int kCalls = 10000;
const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velinto_workspace_state","arguments":{}}})";

std::string request(const std::string& token) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Authorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
}

// One call on a fresh connection; the bytes of the answer.
size_t call(uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[8192];
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  return got;
}

WorkspaceMcpContext context() {
  WorkspaceMcpContext c;
  c.surfaceTitle = "Fix the parser";
  c.cwd = "/work/repo";
  c.harnessName = "Claude Code";
  c.work.goalTitle = "Ship the parser";
  c.work.planSteps = {{"velinto-step-0", "Read", velinto::agents::ACPPlanStepStatus::completed, std::nullopt},
                      {"velinto-step-1", "Test", velinto::agents::ACPPlanStepStatus::inProgress, std::nullopt}};
  return c;
}

void run(benchmark::State& state, uint16_t port, const std::string& bytes) {
  size_t received = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) received += call(port, bytes);
  }
  state.counters["calls_per_s"] = benchmark::Counter(double(kCalls) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_call"] = double(received) / (double(kCalls) * double(state.iterations()));
}

void WorkspaceMcpToolCall(benchmark::State& state) {
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  std::atomic<bool> running = true;
  std::thread mainThread([&] {
    auto guard = boost::asio::make_work_guard(io);
    while (running) io.run_for(std::chrono::milliseconds(20));
  });
  {
    WorkspaceMcpServer::Options options;
    options.maxConnections = 1024;
    WorkspaceMcpServer server(*main, {}, options);
    auto endpoint = server.start([] { return context(); });
    run(state, endpoint->port, request(endpoint->token));
  }
  running = false;
  mainThread.join();
}

void MinimalBeastServer(benchmark::State& state) {
  // The same answer the workspace server gives, as fixed bytes.
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  std::string answer;
  {
    WorkspaceMcpServer server(*main, {});
    auto endpoint = server.start([] { return context(); });
    std::thread t([&] { io.run_for(std::chrono::seconds(5)); });
    std::string reply;
    velinto::control::ParsedHttpRequest r{"POST", "/mcp", {{"authorization", "Bearer " + endpoint->token}}, kBody};
    std::promise<std::string> got;
    server.handleHttpRequest(r, [&](std::string b) { got.set_value(std::move(b)); });
    reply = got.get_future().get();
    answer = reply.substr(reply.find("\r\n\r\n") + 4);
    io.stop();
    t.join();
  }
  // One thread, one connection at a time: read the request, write the answer, close.
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context serverIo;
  tcp::acceptor acceptor(serverIo, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> serving = true;
  std::thread server([&] {
    while (serving) {
      tcp::socket socket(serverIo);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || !serving) break;
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.body() = answer;
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
  run(state, port, request("unused"));
  serving = false;
  call(port, request("unused"));  // wakes the accept
  server.join();
}

BENCHMARK(WorkspaceMcpToolCall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(MinimalBeastServer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
