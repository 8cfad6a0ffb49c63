// Cloud sign-in, the cloud account refresh, the end of a session and credit checkout.
#include "app/cloud/cloud_account_host.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "app/cloud/account_store.hpp"
#include "app/cloud/cloud_client.hpp"
#include "app/command/agent_environment.hpp"
#include "app/native/runtime/credentials.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"
#include "base/cancel.hpp"

extern char** environ;

namespace velinto::cloud {
using command::CommandFailure;

namespace {

class SystemBrowserOpener final : public BrowserOpener {
 public:
  void open(const std::string& url) override {
    // The address is one argument of xdg-open: no shell ever reads it.
    std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return;
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
};

std::optional<std::string> storedToken() { return KestrumAccountStore::loadToken(KestrumAccountStore::sharedAccountKey); }

}  // namespace

std::unique_ptr<BrowserOpener> makeSystemBrowserOpener() { return std::make_unique<SystemBrowserOpener>(); }

struct CloudAccountHost::Impl {
  boost::asio::thread_pool pool{4};
};

// One sign-in attempt, as its task sees it.
struct CloudAccountHost::SignInTask {
  base::Uuid attempt;
  int generation = 0;
  OrganizationProfile profile;
  std::string email;
  base::CancelToken cancel;
  std::optional<Handoff> handoff;
};

CloudAccountHost::CloudAccountHost(settings::AccountHost& host, base::Executor& main)
    : host_(host), main_(main), impl_(std::make_unique<Impl>()), browser_(makeSystemBrowserOpener()) {
  reprobed_ = host_.onReprobed([this](bool profileChanged) { onReprobed(profileChanged); });
  // Agent children that are given the cloud session read it from the store.
  command::setAgentCloudTokenSource(storedToken);
  native::NativeSessionRuntime::setCloudAccountTokenReader(storedToken);
  host_.setAccountSnapshotRefresher([this](const OrganizationProfile& profile) { refreshAccountSnapshot(profile); });
}

CloudAccountHost::~CloudAccountHost() {
  *alive_ = false;
  reprobed_.reset();
  host_.setAccountSnapshotRefresher(nullptr);
  if (cloudSignInTask_) cloudSignInTask_->cancel.cancel();
  impl_->pool.join();
}

void CloudAccountHost::setBrowserOpener(std::shared_ptr<BrowserOpener> opener) { browser_ = std::move(opener); }
void CloudAccountHost::setBoundTeam(std::weak_ptr<TeamSink> team) { boundTeam_ = std::move(team); }
void CloudAccountHost::setClaimInterval(std::chrono::milliseconds interval) { claimInterval_ = interval; }
void CloudAccountHost::setGatewayAccountOrigin(std::string origin) { gatewayAccountOrigin_ = std::move(origin); }

template <typename T>
void CloudAccountHost::offMain(std::function<T()> work, std::function<void(std::optional<T>, std::exception_ptr)> then) {
  boost::asio::post(impl_->pool, [this, alive = alive_, work = std::move(work), then = std::move(then)]() mutable {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value = work();
    } catch (...) {
      error = std::current_exception();
    }
    main_.post([alive, then = std::move(then), value = std::move(value), error]() mutable {
      if (*alive) then(std::move(value), error);
    });
  });
}

// The result types that the other files of this role hand to offMain.
template void CloudAccountHost::offMain<std::vector<std::string>>(
    std::function<std::vector<std::string>()>, std::function<void(std::optional<std::vector<std::string>>, std::exception_ptr)>);
template void CloudAccountHost::offMain<KestrumOrgTolvaneCredentials>(
    std::function<KestrumOrgTolvaneCredentials()>,
    std::function<void(std::optional<KestrumOrgTolvaneCredentials>, std::exception_ptr)>);
template void CloudAccountHost::offMain<GatewayAccountSnapshot>(
    std::function<GatewayAccountSnapshot()>, std::function<void(std::optional<GatewayAccountSnapshot>, std::exception_ptr)>);

void CloudAccountHost::offMainVoid(std::function<void()> work, std::function<void(std::exception_ptr)> then) {
  offMain<bool>(
      [work = std::move(work)] {
        work();
        return true;
      },
      [then = std::move(then)](std::optional<bool>, std::exception_ptr error) { then(error); });
}

void CloudAccountHost::deleteProfileCloudItem(const OrganizationProfile& profile) {
  if (auto account = settings::VelintoKeychain::account("kestrum-cloud", profile.profileRoot()))
    (void)settings::VelintoKeychain::deleteItem(*account);
}

// ---- Sign-in ---------------------------------------------------------------------------

bool CloudAccountHost::current(const std::shared_ptr<SignInTask>& task) const {
  return !task->cancel.cancelled() && cloudSignInAttempt_ == task->attempt &&
         host_.profileGeneration() == task->generation && isActive(task->profile);
}

void CloudAccountHost::startCloudSignIn(const OrganizationProfile& profile, const std::optional<std::string>& email) {
  if (!isActive(profile)) return;
  if (cloudSignInTask_) cloudSignInTask_->cancel.cancel();
  auto task = std::make_shared<SignInTask>();
  task->attempt = base::Uuid::v4();
  task->generation = host_.profileGeneration();
  task->profile = profile;
  task->email = settings::trimmed(email.value_or(""));
  cloudError_.reset();
  cloudStatusNotice_.reset();
  cloudSignInPending_ = true;
  cloudSignInAttempt_ = task->attempt;
  cloudSignInTask_ = task;
  changed_.emit();

  main_.post([this, alive = alive_, task] {
    if (!*alive) return;
    if (!current(task)) return finishSignIn(task);
    offMain<Handoff>([] { return KestrumCloudClient::shared().openHandoff(); },
                     [this, task](std::optional<Handoff> handoff, std::exception_ptr error) {
                       if (error) return failSignIn(task, error);
                       task->handoff = std::move(handoff);
                       if (!task->email.empty()) {
                         const std::string requestId = task->handoff->requestId;
                         offMainVoid([email = task->email, requestId] {
                                       KestrumCloudClient::shared().sendEmailLink(email, requestId);
                                     },
                                     [this, task](std::exception_ptr error) {
                                       if (error) return failSignIn(task, error);
                                       if (current(task))
                                         set(cloudStatusNotice_, std::optional<std::string>(
                                                                     "Sign-in link sent to " + task->email +
                                                                     ". Open the link and click Authorize Velinto."));
                                       pollClaim(task);
                                     });
                         return;
                       }
                       if (current(task)) {
                         if (browser_) browser_->open(task->handoff->authorizeURL);
                         set(cloudStatusNotice_,
                             std::optional<std::string>(
                                 "Confirm Authorize Velinto in your browser to connect your account and credits."));
                       }
                       pollClaim(task);
                     });
  });
}

void CloudAccountHost::pollClaim(const std::shared_ptr<SignInTask>& task) {
  if (!current(task)) return finishSignIn(task);
  if (std::chrono::system_clock::now() >= task->handoff->expiresAt) {
    set(cloudError_, std::optional<std::string>("Cloud sign-in timed out. Start again when ready."));
    return finishSignIn(task);
  }
  offMainVoid([cancel = task->cancel, interval = claimInterval_] { (void)cancel.wait_for(interval); },
              [this, task](std::exception_ptr) {
                if (!current(task)) return finishSignIn(task);
                offMain<std::optional<std::string>>(
                    [requestId = task->handoff->requestId, verifier = task->handoff->codeVerifier] {
                      return KestrumCloudClient::shared().claimHandoff(requestId, verifier);
                    },
                    [this, task](std::optional<std::optional<std::string>> token, std::exception_ptr error) {
                      if (error) return failSignIn(task, error);
                      if (!*token) return pollClaim(task);
                      if (!current(task)) return finishSignIn(task);
                      completeSignIn(task, **token);
                    });
              });
}

void CloudAccountHost::completeSignIn(const std::shared_ptr<SignInTask>& task, const std::string& token) {
  settings::AccountHost::ensureEcosystemSeeded(task->profile);
  if (!KestrumAccountStore::saveToken(token, KestrumAccountStore::sharedAccountKey))
    return failSignIn(task, std::make_exception_ptr(CommandFailure("Could not store Cloud session in macOS Keychain.")));
  deleteProfileCloudItem(task->profile);
  set(cloudStatusNotice_, std::optional<std::string>("Cloud account and credits connected."));
  host_.reprobeEcosystem(task->profile);
  refreshCloudAccount(task->profile, nullptr, std::nullopt, task->attempt, [this, task] {
    if (current(task) && host_.ecosystemReady()) host_.setSetupPhase({settings::SetupPhaseKind::done, ""});
    finishSignIn(task);
  });
}

void CloudAccountHost::failSignIn(const std::shared_ptr<SignInTask>& task, const std::exception_ptr& error) {
  if (current(task)) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      set(cloudError_, std::optional<std::string>(e.what()));
    } catch (...) {
      set(cloudError_, std::optional<std::string>("Cloud sign-in failed."));
    }
  }
  finishSignIn(task);
}

void CloudAccountHost::finishSignIn(const std::shared_ptr<SignInTask>& task) {
  if (!current(task)) return;  // a newer attempt owns the state now
  cloudSignInPending_ = false;
  cloudSignInAttempt_.reset();
  cloudSignInTask_.reset();
  changed_.emit();
}

void CloudAccountHost::cancelCloudSignIn() {
  const bool changed = cloudSignInAttempt_ || cloudSignInTask_ || cloudSignInPending_ || cloudStatusNotice_;
  cloudSignInAttempt_.reset();
  if (cloudSignInTask_) cloudSignInTask_->cancel.cancel();
  cloudSignInTask_.reset();
  cloudSignInPending_ = false;
  cloudStatusNotice_.reset();
  if (changed) changed_.emit();
}

// ---- Refresh ---------------------------------------------------------------------------

void CloudAccountHost::refreshCloudAccount(const OrganizationProfile& profile, std::shared_ptr<TeamSink> team,
                                           const std::optional<std::string>& checkoutId,
                                           const std::optional<base::Uuid>& signInAttempt, std::function<void()> done) {
  if (!done) done = [] {};
  const int generation = host_.profileGeneration();
  auto owned = [this, generation, profile, signInAttempt] {
    return host_.profileGeneration() == generation && isActive(profile) &&
           (!signInAttempt || cloudSignInAttempt_ == signInAttempt);
  };
  if (!owned()) return done();
  const std::optional<std::string> token = storedToken();
  if (!token) {
    const bool changed = cloudAccount_ || cloudError_;
    cloudAccount_.reset();
    cloudError_.reset();
    if (changed) changed_.emit();
    return done();
  }
  const std::string scope = KestrumCloudClient::activeWalletScope(profile.profileRoot(), profile.cloudOrgId);
  offMain<KestrumCloudAccountSnapshot>(
      [token = *token, scope, checkoutId] { return KestrumCloudClient::shared().account(token, scope, checkoutId); },
      [this, owned, profile, team, token = *token, done](std::optional<KestrumCloudAccountSnapshot> snapshot,
                                                        std::exception_ptr error) {
        if (!owned()) return done();
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const KestrumServiceError& e) {
            if (e.status == 401) endExpiredCloudSession(profile, token);
            else set(cloudError_, std::optional<std::string>(e.what()));
          } catch (const std::exception& e) {
            set(cloudError_, std::optional<std::string>(e.what()));
          }
          return done();
        }
        auto apply = [this, owned, snapshot = *snapshot, done] {
          if (!owned()) return done();
          const bool changed = cloudAccount_ != snapshot || cloudError_ || !connectedAccountName_;
          cloudAccount_ = snapshot;
          if (!connectedAccountName_) connectedAccountName_ = snapshot.email;
          cloudError_.reset();
          if (changed) changed_.emit();
          done();
        };
        auto reconcile = [this, owned, profile, token, apply, done] {
          offMainVoid([token, root = profile.profileRoot()] { KestrumCloudClient::shared().reconcilePendingJobs(token, root); },
                      [apply](std::exception_ptr) { apply(); });
        };
        offMain<KestrumCloudOrganizationList>(
            [token] { return KestrumCloudClient::shared().listOrganizationsAndInvitations(token); },
            [this, owned, profile, team, token, reconcile, done](std::optional<KestrumCloudOrganizationList> list,
                                                                std::exception_ptr error) {
              if (!owned()) return done();
              if (error) return reconcile();  // a failed organisation list is not shown
              std::shared_ptr<TeamSink> told = team ? team : boundTeam_.lock();
              if (told) told->syncCloudOrganizations(list->organizations, list->invitations, true);
              syncOrganizationTolvaneGateways(token, list->organizations, profile, reconcile);
            });
      });
}

void CloudAccountHost::endExpiredCloudSession(const OrganizationProfile& profile, const std::string& token) {
  if (!isActive(profile)) return;
  const std::optional<std::string> stored = storedToken();
  if (!stored || *stored != token) return;  // a newer sign-in replaced the session
  deleteProfileCloudItem(profile);
  KestrumAccountStore::deleteToken(KestrumAccountStore::sharedAccountKey);
  cloudAccount_.reset();
  cloudStatusNotice_.reset();
  cloudError_ = "Your " + std::string(kCloudServiceDomain) + " session ended. Sign in again.";
  changed_.emit();
  host_.reprobeEcosystem(profile);
}

void CloudAccountHost::signOutCloud(const OrganizationProfile& profile) {
  if (!isActive(profile)) return;
  cancelCloudSignIn();
  const std::optional<std::string> token = storedToken();
  deleteProfileCloudItem(profile);
  KestrumAccountStore::deleteToken(KestrumAccountStore::sharedAccountKey);
  cloudAccount_.reset();
  cloudError_.reset();
  cloudStatusNotice_ = "Signed out of Cloud account.";
  changed_.emit();
  (void)pruneOrganizationTolvaneGateways({}, profile.profileRoot());
  if (auto team = boundTeam_.lock()) team->syncCloudOrganizations({}, std::vector<KestrumCloudInvitation>{}, true);
  host_.reprobeEcosystem(profile);
  // The local sign-out never waits for the cloud, and ignores its answer.
  if (token) offMainVoid([token = *token] { KestrumCloudClient::shared().signOut(token); }, [](std::exception_ptr) {});
}

// ---- Checkout --------------------------------------------------------------------------

void CloudAccountHost::startCloudCheckout(int amountCents, const OrganizationProfile& profile) {
  if (!isActive(profile) || cloudCheckoutPending_) return;
  const std::optional<std::string> token = storedToken();
  if (!token) return set(cloudError_, std::optional<std::string>("Sign in to your Cloud account before purchasing credits."));
  std::string requestId;
  if (pendingCheckout_ && pendingCheckout_->amountCents == amountCents) {
    requestId = pendingCheckout_->requestId;
  } else {
    requestId = base::Uuid::v4().str();
    pendingCheckout_ = PendingCheckout{amountCents, requestId};
  }
  cloudCheckoutPending_ = true;
  cloudError_.reset();
  cloudStatusNotice_ = "Opening Stripe Checkout...";
  changed_.emit();
  const int generation = host_.profileGeneration();
  const std::string scope = KestrumCloudClient::activeWalletScope(profile.profileRoot(), profile.cloudOrgId);
  offMain<std::string>(
      [token = *token, scope, amountCents, requestId] {
        return KestrumCloudClient::shared().startCheckout(token, scope, amountCents, requestId);
      },
      [this, generation, profile, token = *token](std::optional<std::string> page, std::exception_ptr error) {
        const bool unchanged = host_.profileGeneration() == generation && isActive(profile);
        if (unchanged && page) {
          pendingCheckout_.reset();
          if (browser_) browser_->open(*page);
          cloudStatusNotice_ = "Complete payment in Stripe, then click Refresh.";
          changed_.emit();
        } else if (unchanged) {
          cloudStatusNotice_.reset();
          changed_.emit();
          try {
            std::rethrow_exception(error);
          } catch (const KestrumServiceError& e) {
            if (e.status == 401) endExpiredCloudSession(profile, token);
            else set(cloudError_, std::optional<std::string>(e.what()));
          } catch (const std::exception& e) {
            set(cloudError_, std::optional<std::string>(e.what()));
          }
        }
        if (host_.profileGeneration() == generation) set(cloudCheckoutPending_, false);
      });
}

// ---- Profile switches ------------------------------------------------------------------

void CloudAccountHost::onReprobed(bool profileChanged) {
  if (profileChanged) {
    ++accountGeneration_;
    cancelCloudSignIn();
    cloudCheckoutPending_ = false;
    pendingCheckout_.reset();
    cloudAccount_.reset();
    cloudError_.reset();
    cloudStatusNotice_.reset();
    accountSnapshot_.reset();
    connectedAccountName_.reset();
    changed_.emit();
  }
  if (!host_.activeProfile()) return;
  const OrganizationProfile profile = *host_.activeProfile();
  const int generation = host_.profileGeneration();
  // After the caller of the re-probe has returned, as a task of its own.
  main_.post([this, alive = alive_, profile, generation] {
    if (!*alive || host_.profileGeneration() != generation || !isActive(profile)) return;
    std::optional<GatewayAccountSnapshot> cached = loadCachedAccountSnapshot(profile.profileRoot());
    std::optional<std::string> name = cached ? std::optional<std::string>(cached->name) : std::nullopt;
    if (accountSnapshot_ != cached || connectedAccountName_ != name) {
      accountSnapshot_ = std::move(cached);
      connectedAccountName_ = std::move(name);
      changed_.emit();
    }
    if (storedToken()) refreshCloudAccount(profile, nullptr, std::nullopt, std::nullopt);
  });
}

}  // namespace velinto::cloud
