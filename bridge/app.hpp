// kestrum-cli-bridge as a whole: its configuration from the environment, the shared state
// of the HTTP handlers, the route table with its guards, and the process entry.
//
//   auto cfg = read_bridge_config();                       // environment only; or a refusal
//   auto bridge = Bridge::start(*cfg);                      // binds, prints nothing
//   bridge->serve_until_shutdown();                         // signals, parent watch
#pragma once

#include "base/http/server.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bridge {

inline constexpr const char* kBridgeVersion = "3.1.0-rust";

struct BridgeConfig {
  std::string bind = "127.0.0.1:18090";
  std::string backend = "agy";
  std::filesystem::path state_dir = "/tmp/velinto-cli-bridge/state";
  std::filesystem::path work_dir = "/tmp/velinto-cli-bridge/workspace";
  std::filesystem::path archive_dir;
  std::string cli_bin;
  std::string service;
  std::string account = "velinto-local";
  std::string auth_token;
  std::optional<std::string> machine_id;
  std::string default_model;
  uint64_t session_ttl = 172800, max_inflight = 6, max_queue = 32, print_timeout = 1800, tool_wait_timeout = 900;
  uint64_t worker_threads = 4;
  std::optional<int> parent_pid;  // BRIDGE_PARENT_PID when it names a process above 1
};

// Unsigned decimal with one optional "+", trimmed; anything else gives `fallback`.
uint64_t env_u64(const char* name, uint64_t fallback);
// Every setting from the environment. Error "config" with one sentence for an unknown
// backend or an agent program that is empty or names nothing.
base::Result<BridgeConfig> read_bridge_config();
// The --help text: the settings table with defaults, and the session header.
std::string bridge_usage();

struct AppState;

class Bridge {
 public:
  // Binds, prepares directories and the store, builds the routes. Error codes: "bind",
  // "unsafe_bind" (non-loopback without a token), "dirs", "store".
  static base::Result<std::unique_ptr<Bridge>> start(const BridgeConfig& config);
  ~Bridge();

  std::string local_address() const;  // host:port as bound
  uint16_t port() const;
  // Ends live turns ("bridge shutting down") and stops the server.
  void shutdown();
  AppState& state() { return *state_; }

 private:
  Bridge() = default;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<base::http::Server> server_;
  std::string host_;
};

// The process entry: "--version", "--help", configuration, readiness line, signals and
// parent watch. A configuration or start failure prints its sentence and returns 1.
int bridge_main(int argc, char** argv);

}  // namespace bridge
