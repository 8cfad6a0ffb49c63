// The records the maker's cloud service answers with, and the error of an answer the
// client does not accept. Filled by the cloud client (cloud_client.hpp); nothing here
// touches the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command/command_failure.hpp"

namespace velinto::cloud {

// The web domain of the cloud service, named in user-facing sentences.
inline constexpr const char* kCloudServiceDomain = "cloud.kestrum.com";
// The built-in cloud origin (KESTRUM_CLOUD_ORIGIN overrides it).
inline constexpr const char* kBuiltInCloudOrigin = "https://cloud.kestrum.com";
// The payment provider's checkout host: the only host a checkout page may live on.
inline constexpr const char* kPaymentCheckoutHost = "checkout.stripe.com";

// An answer with a status the caller does not accept. message() is the service's own
// sentence when its body carries one, else "SERVICE returned HTTP N.".
class KestrumServiceError : public command::CommandFailure {
 public:
  KestrumServiceError(int status, const std::optional<std::string>& body, const std::string& service);
  int status;
  std::optional<std::string> code;

 private:
  struct Described {
    std::optional<std::string> code;
    std::string message;
  };
  KestrumServiceError(int status, Described described);
};

using TimePoint = std::chrono::system_clock::time_point;

struct KestrumCloudHandoff {
  std::string requestId;
  std::string codeVerifier;  // kept in memory only; sent back by the claim
  std::string authorizeURL;  // already pinned to the cloud origin
  std::string clientName;
  TimePoint expiresAt;
};

struct KestrumCloudAccountSnapshot {
  std::string id;
  std::string email;
  std::string walletScope;
  std::optional<std::string> orgId, orgName, orgRole;
  std::int64_t balanceMicros = 0;
  double balanceCredits = 0;
  int creditsPerUSD = 10;
  bool purchasesEnabled = false, spendingEnabled = false, paymentReview = false;
  std::optional<std::string> paymentStatus;
  TimePoint updatedAt;
  friend bool operator==(const KestrumCloudAccountSnapshot&, const KestrumCloudAccountSnapshot&) = default;
};

struct KestrumCloudMember {
  std::string accountId, email, role;
  std::int64_t joinedAt = 0;
  friend bool operator==(const KestrumCloudMember&, const KestrumCloudMember&) = default;
};

struct KestrumCloudInvite {
  std::string id, email, role;
  std::int64_t createdAt = 0, expiresAt = 0;
  friend bool operator==(const KestrumCloudInvite&, const KestrumCloudInvite&) = default;
};

struct KestrumCloudOrgTolvane {
  bool configured = false;
  std::string displayName, gatewayUrl, host;
  bool hasMemberAccess = false;
  friend bool operator==(const KestrumCloudOrgTolvane&, const KestrumCloudOrgTolvane&) = default;
};

struct KestrumCloudOrganization {
  std::string id, name, slug, role, walletScope;
  std::int64_t balanceMicros = 0;
  double balanceCredits = 0;
  bool paymentReview = false;
  std::int64_t memberCount = 1;
  std::vector<KestrumCloudMember> members;
  std::vector<KestrumCloudInvite> invites;
  std::optional<KestrumCloudOrgTolvane> tolvane;
  friend bool operator==(const KestrumCloudOrganization&, const KestrumCloudOrganization&) = default;
};

struct KestrumCloudInvitation {
  std::string id, orgId, orgName, role, invitedBy;
  std::optional<std::string> gatewayHost;
  std::optional<std::int64_t> createdAt;
  std::int64_t expiresAt = 0;
  friend bool operator==(const KestrumCloudInvitation&, const KestrumCloudInvitation&) = default;
};

struct KestrumCloudOrganizationList {
  std::vector<KestrumCloudOrganization> organizations;
  std::vector<KestrumCloudInvitation> invitations;
};

struct KestrumOrgTolvaneCredentials {
  std::string orgId, orgName, orgSlug, displayName, gatewayUrl, apiBase, apiKey;
  friend bool operator==(const KestrumOrgTolvaneCredentials&, const KestrumOrgTolvaneCredentials&) = default;
};

// Decodes the "organizations" array of a list answer (a JSON text). Throws CommandFailure
// "The organization list from DOMAIN could not be read at organizations[2].walletScope."
// naming the first value that does not fit.
std::vector<KestrumCloudOrganization> decodeOrganizations(const std::string& jsonArray);

}  // namespace velinto::cloud
