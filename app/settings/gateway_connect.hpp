// What a gateway connect link redeems to, and the check that the answer speaks for the
// gateway the link names. AccountHost::applyTolvaneConnectResult turns it into the
// provider "tolvane-gateway" of the active profile.
//
//   auto base = settings::verifiedAPIBase(response, request);  // throws TolvaneConnectError
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"
#include "app/settings/account_host.hpp"

namespace velinto::settings {

struct TolvaneConnectRequest {
  base::Uuid id;
  std::string origin;  // the gateway the link names, e.g. "https://gw.example:8443"
  std::string claim;
};

struct TolvaneDefaultRoles {
  std::optional<std::string> fast, balanced, deep;
};

struct TolvaneClaimRedeemResponse {
  bool ok = false;
  std::string name, baseUrl, origin, apiKey;
  int routeCount = 0;
  std::vector<std::string> routes;  // route ids
  TolvaneDefaultRoles defaultRoles;
};

// The connect client's errors, with their user texts.
class TolvaneConnectError : public command::CommandFailure {
 public:
  enum class Case { unreachable, serverError, expiredOrInvalid, inconsistentGateway };
  TolvaneConnectError(Case c, const std::string& message) : CommandFailure(message), errorCase(c) {}
  static TolvaneConnectError expiredOrInvalid();
  static TolvaneConnectError inconsistentGateway();
  Case errorCase;
};

// The request's origin with "/v1" appended, once the response proves it speaks for that
// gateway (ok, a key, and its origin and base URL both on the link's origin).
std::string verifiedAPIBase(const TolvaneClaimRedeemResponse& response, const TolvaneConnectRequest& request);

}  // namespace velinto::settings
