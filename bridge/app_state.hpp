// The state shared by every HTTP handler of the bridge, and the handlers' entry points.
#pragma once

#include "base/http/server.hpp"
#include "bridge/app.hpp"
#include "bridge/catalog.hpp"
#include "bridge/json_util.hpp"
#include "bridge/shared_run.hpp"
#include "bridge/turn_manager.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace bridge {

struct AppState {
  BridgeConfig cfg;
  std::shared_ptr<TurnManager> tm;
  std::unique_ptr<CliModelCatalog> catalog;
  std::string mcp_base_url;
  // The health report's probes of the agent, shared by concurrent health requests (one
  // run for plain reports, one for refreshing ones).
  SharedRun<json::object> health_run, health_refresh_run;
  // The listener is bound to a loopback address (the Host header check depends on it).
  bool loopback_bind = true;
  // Set once everything above is built; requests that arrive earlier get 503.
  std::atomic<bool> ready{false};
};

void handle_chat_completion(AppState& app, const base::http::Request& request, const json::value& body,
                            base::http::ResponseStream& out);
// (status, body or none)
std::pair<int, std::optional<json::value>> handle_caller_mcp(AppState& app, const std::optional<std::string>& token,
                                                             const json::value& body);
// A client address on this machine: IPv4 127.0.0.0/8, IPv6 ::1, or an IPv4-mapped IPv6
// address in 127.0.0.0/8. Addresses only, never host names.
bool is_loopback_address(std::string_view address);
base::http::Response json_response(int status, const json::value& body);
base::http::Response error_response(int status, std::string_view message, std::string_view type,
                                    const json::object& extra = {});

}  // namespace bridge
