// The client of the maker's cloud service: sign-in hand-off, account and wallet, the
// organisation list, organisation gateways, credit checkout and sign-out. Every call
// blocks until the answer is in (run it off the main thread) and throws CommandFailure
// (or KestrumServiceError, a CommandFailure with the HTTP status) with a whole sentence.
//
//   auto& cloud = KestrumCloudClient::shared();
//   KestrumCloudHandoff h = cloud.openHandoff();          // POST {origin}/api/zantheric/handoff
//   std::optional<std::string> token = cloud.claimHandoff(h.requestId, h.codeVerifier);
//
// Requests go to KestrumCloudClient::origin() + "/api/zantheric/" + a leaf, ignore
// caches and cookies, never follow a redirect, time out after 60 s and accept only the
// statuses 200, 201 and 202. Tokens and keys go only into request headers, never into a
// log or a message.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/cloud/cloud_records.hpp"

namespace velinto::cloud {

class KestrumCloudClient {
 public:
  static KestrumCloudClient& shared();

  // KESTRUM_CLOUD_ORIGIN when it is an https URL (or http on a loopback host), without
  // surrounding white space and slashes; else the built-in origin. Read on every call.
  static std::string origin();

  // `text` when it may be opened in the browser: printable ASCII without backslashes, no
  // user info, the scheme, host and explicit port of `pinnedOrigin`, and https (plain
  // http only on a loopback host). Else none.
  static std::optional<std::string> browserURL(const std::string& text, const std::string& pinnedOrigin);

  // The trimmed content of "state/wallet-scope.txt" in the canonical agent folder when it
  // is "personal" or starts with "org:"; else "org:" + defaultOrgId when given; else
  // "personal". Never throws.
  static std::string activeWalletScope(const std::optional<std::string>& agentDir,
                                       const std::optional<std::string>& defaultOrgId);

  // Sign-in hand-off (no bearer token).
  KestrumCloudHandoff openHandoff() const;
  void sendEmailLink(const std::string& email, const std::optional<std::string>& handoffId) const;
  // None while the hand-off waits for approval; the session token once approved.
  std::optional<std::string> claimHandoff(const std::string& requestId, const std::string& codeVerifier) const;

  KestrumCloudAccountSnapshot account(const std::string& token, const std::string& walletScope,
                                      const std::optional<std::string>& checkoutId) const;
  KestrumCloudOrganizationList listOrganizationsAndInvitations(const std::string& token) const;
  KestrumOrgTolvaneCredentials connectOrganizationTolvane(const std::string& token, const std::string& orgId) const;
  // The model ids of an OpenAI-compatible endpoint ("/v1/models"), once each, in order.
  std::vector<std::string> probeOpenAICompatibleModels(const std::string& apiBase, const std::string& apiKey) const;
  // Only 1000, 2500 and 5000 cents; the answer must be an https page on the payment
  // provider's checkout host.
  std::string startCheckout(const std::string& token, const std::string& walletScope, int amountCents,
                            const std::string& requestId) const;
  void signOut(const std::string& token) const;
  // Hosted generation jobs left pending under "state/cloud-jobs": this app records none
  // yet, so there is nothing to ask the cloud about. Never throws.
  void reconcilePendingJobs(const std::string& token, const std::string& agentDir) const;
};

}  // namespace velinto::cloud
