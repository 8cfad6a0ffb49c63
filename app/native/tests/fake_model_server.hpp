// A fake local model server (testing/fake-model-servers) run as a child process, and the
// port redirects that send discovery traffic to it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process.hpp"
#include "local_models.hpp"

namespace velinto::native::testing {

class FakeServer {
 public:
  FakeServer(const std::string& kind, const std::vector<std::string>& extra = {}) {
    log_ = std::filesystem::temp_directory_path() / ("fake-model-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++) + ".log");
    std::vector<std::string> argv = {std::string(VELINTO_BIN_DIR) + "/fake-model-server", "--kind", kind, "--log",
                                     log_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = base::process::spawn({.argv = argv, .stdin_mode = base::process::Stdio::pipe});
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return;
    child_.emplace(std::move(*child));
    std::string out;
    for (int i = 0; i < 200 && out.find('\n') == std::string::npos; ++i) {
      (void)child_->read_output(std::chrono::milliseconds(25), [&](base::process::Stream s, std::string_view d) {
        if (s == base::process::Stream::out) out += d;
      });
    }
    auto at = out.find("\"port\":");
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) port_ = std::stoi(out.substr(at + 7));
  }
  ~FakeServer() {
    if (child_) {
      child_->close_stdin();
      child_->terminate(std::chrono::milliseconds(500));
    }
    std::filesystem::remove(log_);
  }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::optional<base::process::Child> child_;
  int port_ = 0;
  std::filesystem::path log_;
};

// Every discovery port goes to a closed port unless a fake answers for it.
inline void routePorts(const std::map<int, int>& fakes) {
  std::map<int, int> map;
  for (int port : NativeLocalModels::discoveryPorts()) map[port] = 1;
  for (auto [logical, physical] : fakes) map[logical] = physical;
  NativeLocalModels::setPortRedirects(map);
}

}  // namespace velinto::native::testing
