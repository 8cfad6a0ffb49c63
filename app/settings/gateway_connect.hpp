// A redeemed gateway connect link becomes the provider "tolvane-gateway" of the active
// profile: entries in auth.json, models.json, settings.json and velinto-settings.json of
// the profile's agent folder plus the key in the Keychain, published as one unit.
//
//   AccountHost host;  host.setActiveProfile(profile);
//   host.verifyTolvaneProfileWritable(profile);          // before the one-time claim is used
//   host.applyTolvaneConnectResult(response, request, profile);  // throws CommandFailure
//
// AccountHost is the account role of the terminal host, without Qt: observable state that
// the setup views draw, changed only on the owner's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"
#include "base/observer.hpp"
#include "base/uuid.hpp"

namespace velinto::settings {

struct OrganizationProfile {
  base::Uuid id;
  std::string name;
  std::string onboardingURL;
  std::optional<std::string> agentDir;
  std::optional<std::string> briselBind;
  std::optional<std::string> cloudOrgId;
  std::optional<std::string> cloudRole;
  friend bool operator==(const OrganizationProfile&, const OrganizationProfile&) = default;

  // agentDir when not empty, else PI_CODING_AGENT_DIR when not empty, else ~/.pi/agent;
  // a leading tilde expanded.
  std::string profileRoot() const;
  // The fixed id of the built-in "Personal" profile.
  static base::Uuid defaultPersonalId();
};

// The fixed cloud organisation id of the maker's built-in organisation (lower case).
const std::string& builtInOrganizationId();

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

enum class SetupPhaseKind { idle, running, done, failed };
struct SetupPhase {
  SetupPhaseKind kind = SetupPhaseKind::idle;
  std::string message;  // for failed
  friend bool operator==(const SetupPhase&, const SetupPhase&) = default;
};

class AccountHost {
 public:
  const std::optional<OrganizationProfile>& activeProfile() const { return activeProfile_; }
  bool ecosystemReady() const { return ecosystemReady_; }
  const SetupPhase& setupPhase() const { return setupPhase_; }
  int profileGeneration() const { return profileGeneration_; }

  base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

  // Makes the profile active (raising the generation when it changes) and probes whether
  // its agent folder is ready.
  void reprobeEcosystem(const OrganizationProfile& profile);
  void setSetupPhase(SetupPhase phase);

  void verifyTolvaneProfileWritable(const OrganizationProfile& profile) const;
  void applyTolvaneConnectResult(const TolvaneClaimRedeemResponse& response, const TolvaneConnectRequest& request,
                                 const OrganizationProfile& profile);

 private:
  std::optional<OrganizationProfile> activeProfile_;
  bool ecosystemReady_ = false;
  SetupPhase setupPhase_;
  int profileGeneration_ = 0;
  base::Signal<> changed_;
};

}  // namespace velinto::settings
