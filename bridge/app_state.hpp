// The state shared by every HTTP handler of the bridge, and the handlers' entry points.
#pragma once

#include "base/http/server.hpp"
#include "bridge/app.hpp"
#include "bridge/catalog.hpp"
#include "bridge/json_util.hpp"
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
  // Every peer of a loopback listener is a loopback peer (the HTTP layer does not expose
  // the peer address, so the loopback guard is decided by the bound address).
  bool loopback_bind = true;
  // Set once everything above is built; requests that arrive earlier get 503.
  std::atomic<bool> ready{false};
};

void handle_chat_completion(AppState& app, const base::http::Request& request, const json::value& body,
                            base::http::ResponseStream& out);
// (status, body or none)
std::pair<int, std::optional<json::value>> handle_caller_mcp(AppState& app, const std::optional<std::string>& token,
                                                             const json::value& body);
base::http::Response json_response(int status, const json::value& body);
base::http::Response error_response(int status, std::string_view message, std::string_view type,
                                    const json::object& extra = {});

}  // namespace bridge
