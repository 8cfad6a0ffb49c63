// Runs the built kestrum-cli-bridge as a child process on an ephemeral loopback port with a
// throw-away state folder, and talks to it over HTTP.
//
//   BridgeProcess b({{"CLI_BRIDGE_BACKEND", "agy"}});   // fake agent by default
//   auto r = b.client().post("/v1/chat/completions", body);
#pragma once

#include "base/http/client.hpp"
#include "base/process.hpp"
#include "testing/peers/peers.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bridge::testing {

std::filesystem::path bin_dir();
std::filesystem::path fake_agent();

using Env = std::map<std::string, std::string>;

class BridgeProcess {
 public:
  // `env` is added to the test's environment; CLI_BIN defaults to the fake agent.
  explicit BridgeProcess(Env env = {}, bool expect_ready = true);
  ~BridgeProcess();

  uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return scratch_.path(); }
  base::http::Client client(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // POST a JSON body to /v1/chat/completions.
  base::Result<base::http::Response> chat(const std::string& body, base::http::Headers headers = {}) const;
  base::process::Child& child() { return *child_; }
  // Everything the bridge wrote to stderr so far (reads what is pending).
  std::string stderr_text();
  // SIGTERM and wait; the exit status.
  base::process::ExitStatus stop();
  const std::string& ready_line() const { return ready_line_; }

 private:
  testbed::peers::ScratchDir scratch_{"bridge-test"};
  std::optional<base::process::Child> child_;
  uint16_t port_ = 0;
  std::string out_, err_, ready_line_;
};

std::string chat_body(const std::string& user_text, bool stream = false, const std::string& extra = "");

}  // namespace bridge::testing
