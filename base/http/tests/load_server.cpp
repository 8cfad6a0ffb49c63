// A server for the load tests, run as a child process so it can lower its own open-file
// limit: `load_server NOFILE HEAD_TIMEOUT_MS PER_PEER`. Prints "PORT=<n>" and the connection
// cap in force, answers GET /ping with "pong", and exits when its standard input closes.
#include "base/http/server.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: load_server NOFILE HEAD_TIMEOUT_MS PER_PEER\n");
    return 2;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::strtoul(argv[1], nullptr, 10);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  base::http::ServerOptions options;
  options.head_timeout = std::chrono::milliseconds(std::strtoul(argv[2], nullptr, 10));
  options.max_connections_per_peer = std::strtoul(argv[3], nullptr, 10);
  options.idle_timeout = std::chrono::seconds(120);
  base::http::Server server(options);
  server.route("GET", "/ping", [](const base::http::Request&) { return base::http::Response::text(200, "pong"); });
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("PORT=%u CAP=%zu\n", static_cast<unsigned>(*port), server.connection_cap());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}
