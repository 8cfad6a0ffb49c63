// The terminal host's cloud account role, without Qt: cloud sign-in through the
// browser or an e-mailed link, the cloud account snapshot and its refresh, the end of an
// expired session, sign-out, credit checkout, the organisations' gateways as Pi
// providers, and the gateway account snapshot. Built on the AccountHost (active profile,
// generations, setup phase); observable state changes only on the main executor.
//
//   CloudAccountHost cloud(accountHost, mainExecutor);
//   cloud.startCloudSignIn(profile, std::nullopt);   // opens the browser, polls the claim
//   cloud.onChanged([&] { view.show(cloud.cloudStatusNotice(), cloud.cloudError()); });
//
// Network calls run on the role's own worker threads; their results come back through
// the main executor and are applied only while the attempt, the profile and its
// generation they were started for are still current. The session token and keys never
// reach a log or a message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/cloud/cloud_records.hpp"
#include "app/settings/account_host.hpp"
#include "base/executor.hpp"
#include "base/observer.hpp"
#include "base/uuid.hpp"

namespace velinto::cloud {

using settings::OrganizationProfile;

// Opens a page in the user's default browser.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void open(const std::string& url) = 0;
};
// xdg-open, started without a shell and not waited for.
std::unique_ptr<BrowserOpener> makeSystemBrowserOpener();

// The team model as the cloud account role tells it about organisations.
class TeamSink {
 public:
  virtual ~TeamSink() = default;
  virtual void syncCloudOrganizations(const std::vector<KestrumCloudOrganization>& organizations,
                                      const std::optional<std::vector<KestrumCloudInvitation>>& invitations,
                                      bool announcingJoins) = 0;
};

// The snapshot of the user's account with the maker's LLM gateway.
struct GatewayAccountSnapshot {
  std::string name;
  std::optional<std::string> email, role, slug, profileURL;
  std::optional<double> spendUSD, maxBudgetUSD;
  std::optional<std::string> budgetResetAt;
  bool enabled = false;
  TimePoint updatedAt;
  friend bool operator==(const GatewayAccountSnapshot&, const GatewayAccountSnapshot&) = default;
};

struct PendingCheckout {
  int amountCents = 0;
  std::string requestId;
  friend bool operator==(const PendingCheckout&, const PendingCheckout&) = default;
};

class CloudAccountHost {
 public:
  CloudAccountHost(settings::AccountHost& host, base::Executor& main);
  ~CloudAccountHost();
  CloudAccountHost(const CloudAccountHost&) = delete;
  CloudAccountHost& operator=(const CloudAccountHost&) = delete;

  void setBrowserOpener(std::shared_ptr<BrowserOpener> opener);
  void setBoundTeam(std::weak_ptr<TeamSink> team);
  // How long the sign-in waits between claims (2 s; tests shorten it).
  void setClaimInterval(std::chrono::milliseconds interval);
  // The gateway account endpoint: origin + "/auth/install/account". Defaults to the app
  // default "velinto.gatewayAccountOrigin", else the maker's gateway.
  void setGatewayAccountOrigin(std::string origin);

  // Observable state.
  const std::optional<KestrumCloudAccountSnapshot>& cloudAccount() const { return cloudAccount_; }
  const std::optional<std::string>& cloudError() const { return cloudError_; }
  bool cloudSignInPending() const { return cloudSignInPending_; }
  const std::optional<std::string>& cloudStatusNotice() const { return cloudStatusNotice_; }
  const std::optional<base::Uuid>& cloudSignInAttempt() const { return cloudSignInAttempt_; }
  bool cloudCheckoutPending() const { return cloudCheckoutPending_; }
  const std::optional<PendingCheckout>& pendingCheckout() const { return pendingCheckout_; }
  const std::optional<std::string>& connectedAccountName() const { return connectedAccountName_; }
  const std::optional<GatewayAccountSnapshot>& accountSnapshot() const { return accountSnapshot_; }
  int accountGeneration() const { return accountGeneration_; }
  base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

  // Cloud sign-in and session.
  void startCloudSignIn(const OrganizationProfile& profile, const std::optional<std::string>& email);
  void cancelCloudSignIn();
  // Fetches the account snapshot and the organisations; `done` runs on the main executor
  // when the refresh has finished or given up.
  void refreshCloudAccount(const OrganizationProfile& profile, std::shared_ptr<TeamSink> team,
                           const std::optional<std::string>& checkoutId, const std::optional<base::Uuid>& signInAttempt,
                           std::function<void()> done = {});
  void endExpiredCloudSession(const OrganizationProfile& profile, const std::string& token);
  void signOutCloud(const OrganizationProfile& profile);

  // Credit checkout: 1000, 2500 or 5000 cents.
  void startCloudCheckout(int amountCents, const OrganizationProfile& profile);

  // Organisation gateways: each organisation whose gateway admits its members becomes the
  // provider "tolvane-org-<slug>" of the profile's Pi agent.
  void syncOrganizationTolvaneGateways(const std::string& token, const std::vector<KestrumCloudOrganization>& organizations,
                                       const OrganizationProfile& profile, std::function<void()> done = {});
  // Removes the "tolvane-org-" providers not in `keeping`, their keys and a default that
  // named one; true when one was removed.
  static bool pruneOrganizationTolvaneGateways(const std::set<std::string>& keeping, const std::string& agentDir);
  // "tolvane-org-" + the slug lower-cased, runs outside a-z, 0-9 and "-" made one "-",
  // "-" trimmed; the first 8 characters of the organisation id when nothing is left.
  static std::string organizationProviderId(const std::string& slug, const std::string& orgId);

  // Gateway account snapshot.
  void refreshAccountSnapshot(const OrganizationProfile& profile, std::function<void()> done = {});
  static std::optional<GatewayAccountSnapshot> loadCachedAccountSnapshot(const std::optional<std::string>& agentDir);
  // From a JSON object text; none when it is not one or has no identity name.
  static std::optional<GatewayAccountSnapshot> parseAccountSnapshot(const std::string& jsonObject);

 private:
  struct SignInTask;
  struct Impl;
  using Handoff = KestrumCloudHandoff;

  bool isActive(const OrganizationProfile& profile) const { return host_.activeProfile() == profile; }
  bool current(const std::shared_ptr<SignInTask>& task) const;
  void finishSignIn(const std::shared_ptr<SignInTask>& task);
  void failSignIn(const std::shared_ptr<SignInTask>& task, const std::exception_ptr& error);
  void pollClaim(const std::shared_ptr<SignInTask>& task);
  void completeSignIn(const std::shared_ptr<SignInTask>& task, const std::string& token);
  void onReprobed(bool profileChanged);
  void deleteProfileCloudItem(const OrganizationProfile& profile);

  // Runs `work` on a worker thread and `then` with its outcome on the main executor
  // while this role exists.
  template <typename T>
  void offMain(std::function<T()> work, std::function<void(std::optional<T>, std::exception_ptr)> then);
  void offMainVoid(std::function<void()> work, std::function<void(std::exception_ptr)> then);

  template <typename T>
  void set(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    changed_.emit();
  }

  settings::AccountHost& host_;
  base::Executor& main_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<BrowserOpener> browser_;
  std::weak_ptr<TeamSink> boundTeam_;
  std::chrono::milliseconds claimInterval_{2000};
  std::optional<std::string> gatewayAccountOrigin_;

  std::optional<KestrumCloudAccountSnapshot> cloudAccount_;
  std::optional<std::string> cloudError_;
  bool cloudSignInPending_ = false;
  std::optional<std::string> cloudStatusNotice_;
  std::shared_ptr<SignInTask> cloudSignInTask_;
  std::optional<base::Uuid> cloudSignInAttempt_;
  bool cloudCheckoutPending_ = false;
  std::optional<PendingCheckout> pendingCheckout_;
  std::optional<std::string> connectedAccountName_;
  std::optional<GatewayAccountSnapshot> accountSnapshot_;
  int accountGeneration_ = 0;
  base::Signal<> changed_;
  base::Subscription reprobed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velinto::cloud
