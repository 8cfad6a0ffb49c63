// scripted-endpoint: serves the hosted model APIs on 127.0.0.1 from a JSON script.
//   scripted-endpoint [--script FILE] [--log FILE] [--port N]
// Prints one JSON line when ready: {"ready":true,"port":N,"pid":P,"log":"..."}; runs until
// SIGTERM or SIGINT, or until its standard input closes when started with --stdin-lifetime.
#include "testing/endpoint/endpoint.hpp"

#include "base/http/message.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int usage(const char* message) {
  std::fprintf(stderr, "scripted-endpoint: %s\nusage: scripted-endpoint [--script FILE] [--log FILE] [--port N] [--stdin-lifetime]\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testbed::endpoint::EndpointOptions options;
  bool stdin_lifetime = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--script") {
      const char* path = value();
      if (!path) return usage("--script needs a file");
      std::ifstream in(path);
      if (!in) return usage((std::string("cannot read the script ") + path).c_str());
      std::stringstream ss;
      ss << in.rdbuf();
      options.script_json = ss.str();
    } else if (arg == "--log") {
      const char* path = value();
      if (!path) return usage("--log needs a file");
      options.log_path = path;
    } else if (arg == "--port") {
      const char* p = value();
      char* end = nullptr;
      long port = p ? std::strtol(p, &end, 10) : -1;
      if (!p || *end != '\0' || port < 0 || port > 65535) return usage("--port needs a number from 0 to 65535");
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--stdin-lifetime") {
      stdin_lifetime = true;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto endpoint = testbed::endpoint::Endpoint::create(options);
  if (!endpoint) return usage(endpoint.error().message.c_str());
  auto port = (*endpoint)->start();
  if (!port) {
    std::fprintf(stderr, "scripted-endpoint: %s\n", port.error().message.c_str());
    return 1;
  }
  std::cout << "{\"ready\":true,\"port\":" << *port << ",\"pid\":" << getpid() << ",\"log\":\""
            << base::http::json_escape(options.log_path.string()) << "\"}" << std::endl;

  if (stdin_lifetime) {
    // The parent holds our stdin open; when it dies the pipe closes and we follow.
    std::thread([] {
      char buf[256];
      while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*endpoint)->stop();
  return 0;
}
