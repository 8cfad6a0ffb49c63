// fake-embedding-server: a deterministic embedding server for tests, taking the command
// line of llama.cpp's server ("-m MODEL --host H --port P --embedding ...") and serving
// "GET /health" and "POST /v1/embeddings" ({"input": [...]}) on loopback.
//
// The model file's first line may say "dim=N" (default 768). Extra options for tests:
// "--fail-status N" answers every embedding request with that status; "--delay-ms N"
// waits before becoming healthy. Prints {"ready":true,"port":N} once listening. With
// FAKE_EMBEDDING_IDLE_EXIT_MS set it exits after that long without a request, so a
// server that a test had the engine start in the background never outlives the test.
#include "base/http/server.hpp"
#include "testing/fake-embedding-server/fake_embedding.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {
std::atomic<int64_t> g_last_request_ms{0};
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string model, host = "127.0.0.1";
  int port = 8131, fail_status = 0, delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "-m" || a == "--model") model = value();
    else if (a == "--host") host = value();
    else if (a == "--port") port = std::stoi(value());
    else if (a == "--fail-status") fail_status = std::stoi(value());
    else if (a == "--delay-ms") delay_ms = std::stoi(value());
    else if (a == "--pooling" || a == "-c" || a == "-np" || a == "-b" || a == "-ub" || a == "--threads" || a == "-t")
      (void)value();
    // Flags without a value (--embedding, -cb, --no-webui, ...) are accepted as they are.
  }
  size_t dim = 768;
  if (!model.empty()) {
    std::ifstream in(model);
    std::string first;
    if (!in) {
      std::fprintf(stderr, "fake-embedding-server: cannot read model %s\n", model.c_str());
      return 1;
    }
    std::getline(in, first);
    if (first.rfind("dim=", 0) == 0) dim = std::stoul(first.substr(4));
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

  base::http::ServerOptions options;
  options.host = host;
  options.port = static_cast<uint16_t>(port);
  base::http::Server server(options);
  g_last_request_ms = now_ms();
  server.route("GET", "/health", [](const base::http::Request&) {
    g_last_request_ms = now_ms();
    return base::http::Response::json(200, R"({"status":"ok"})");
  });
  server.route("POST", "/v1/embeddings", [dim, fail_status](const base::http::Request& req) {
    g_last_request_ms = now_ms();
    if (fail_status) return base::http::Response::text(fail_status, std::string(400, 'x'));
    boost::system::error_code ec;
    auto v = boost::json::parse(req.body, ec);
    const boost::json::value* input = (!ec && v.is_object()) ? v.as_object().if_contains("input") : nullptr;
    if (!input || !(input->is_array() || input->is_string()))
      return base::http::Response::error(400, "invalid_request_error", "input must be a string or an array");
    boost::json::array texts = input->is_array() ? input->as_array() : boost::json::array{*input};
    boost::json::array data;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].is_string())
        return base::http::Response::error(400, "invalid_request_error", "input items must be strings");
      boost::json::array emb;
      for (float x : fake_embedding::embed(std::string_view(texts[i].as_string()), dim)) emb.emplace_back(x);
      boost::json::object item;
      item["object"] = "embedding";
      item["index"] = i;
      item["embedding"] = std::move(emb);
      data.emplace_back(std::move(item));
    }
    boost::json::object out;
    out["object"] = "list";
    out["data"] = std::move(data);
    out["model"] = "fake-embedding";
    return base::http::Response::json(200, boost::json::serialize(out));
  });
  auto bound = server.start();
  if (!bound) {
    std::fprintf(stderr, "fake-embedding-server: %s\n", bound.error().message.c_str());
    return 1;
  }
  std::printf("{\"ready\":true,\"port\":%u}\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  const char* idle = std::getenv("FAKE_EMBEDDING_IDLE_EXIT_MS");
  const int64_t idle_ms = idle ? std::atoll(idle) : 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (idle_ms > 0 && now_ms() - g_last_request_ms > idle_ms) break;
  }
  server.stop();
  return 0;
}
