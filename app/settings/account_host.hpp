// The account and setup role of the terminal host, without Qt: the active profile, the
// setup phase, the setup runner (the installer in the setup terminal) and the flows that
// write a profile's Pi agent files (provider setup, Pi import, gateway connect links).
// Observable state changes only on the owner's thread (the main executor).
//
//   AccountHost host;
//   host.reprobeEcosystem(profile);                       // makes it the active profile
//   host.saveProviderSetup(openai, key, {}, {}, {}, {}, false, profile);   // throws CommandFailure
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/installer_download.hpp"
#include "app/settings/setup_terminal.hpp"
#include "base/executor.hpp"
#include "base/observer.hpp"
#include "base/uuid.hpp"

namespace velinto::settings {

struct TolvaneConnectRequest;
struct TolvaneClaimRedeemResponse;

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

enum class ModelRole { fast, balanced, deep };
enum class ProviderGroup { popular, cloud, local, custom };

struct ProviderModelSpec {
  std::string id;
  std::string label;
  ModelRole role = ModelRole::balanced;
};

struct ProviderDescriptor {
  std::string id;
  std::string name;
  ProviderGroup group = ProviderGroup::popular;
  bool requiresAPIKey = true;
  std::string apiFormat;  // the Pi API kind, e.g. "openai-completions"
  std::string defaultBaseURL;
  std::vector<ProviderModelSpec> models;
  // The model for the role, else the first model; none without models.
  std::optional<std::string> model(ModelRole role) const;
};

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
  // After every re-probe, with whether the active profile changed: the account roles
  // built on this host (the cloud account) reset and refresh their own state here.
  base::Subscription onReprobed(std::function<void(bool profileChanged)> f) { return reprobed_.subscribe(std::move(f)); }

  // Makes the profile active (raising the generation when it changes) and probes whether
  // its agent folder is ready.
  void reprobeEcosystem(const OrganizationProfile& profile);
  void setSetupPhase(SetupPhase phase);

  // Gateway connect link: the check before the one-time claim is redeemed, and the
  // publication of the redeemed answer (auth.json, models.json, settings.json,
  // velinto-settings.json and the key, as one unit).
  void verifyTolvaneProfileWritable(const OrganizationProfile& profile) const;
  void applyTolvaneConnectResult(const TolvaneClaimRedeemResponse& response, const TolvaneConnectRequest& request,
                                 const OrganizationProfile& profile);

  // Setup runner: downloads the installer (off the main thread), runs it with /bin/sh in
  // the setup terminal and reports through the properties below. Needs the main executor
  // (exits and downloads report there) and a terminal launcher.
  void setMainExecutor(base::Executor* executor) { main_ = executor; }
  void setTerminalLauncher(std::shared_ptr<TerminalLauncher> launcher) { launcher_ = std::move(launcher); }
  void setInstallerSource(std::optional<InstallerSource> source) { installerSource_ = std::move(source); }
  void startSetup(std::optional<OrganizationProfile> profile = std::nullopt);
  void attach(std::shared_ptr<ChildTerminal> child, const base::Uuid& surfaceId);
  void childExited(const base::Uuid& surfaceId, const ChildTerminal* owner, std::optional<int> status);
  static base::Uuid setupSurfaceUUID();  // deterministic UUID of "velinto:setup"

  // The window presents the sign-in sheet: a setup that is not running forgets its phase,
  // notice and output.
  void beginSignIn(const OrganizationProfile& profile);
  // Runs the maker's account tool ("kestrum-account connect --new-key") in the setup
  // terminal; its exit completes the sign-in (childExited). The installer runs instead
  // when the tool is missing and the profile belongs to the built-in organisation.
  void startAccountSignIn(const OrganizationProfile& profile);

  const std::optional<OrganizationProfile>& setupProfile() const { return setupProfile_; }
  bool setupRunsInstaller() const { return setupRunsInstaller_; }
  std::shared_ptr<PtyRing> setupRing() const { return setupRing_; }
  const std::optional<std::string>& setupOutput() const { return setupOutput_; }
  const std::optional<std::string>& setupNotice() const { return setupNotice_; }
  const std::optional<std::string>& accountError() const { return accountError_; }
  void setAccountError(std::optional<std::string> error);

  // Engine daemon: who starts or reuses a profile's daemon (the terminal layer's
  // BriselDaemons; it calls back on the main thread with none or the sentence), and the
  // outcome for the active profile: none when it serves, else "Brisel: " and the sentence.
  using BriselPreparer =
      std::function<void(const OrganizationProfile&, std::function<void(std::optional<std::string> error)>)>;
  void setBriselPreparer(BriselPreparer preparer) { briselPreparer_ = std::move(preparer); }
  // Main thread. Prepares the daemon when `profile` is the active profile (else does
  // nothing); the outcome is kept only if the active profile did not change meanwhile.
  // `finished` runs on the main thread once the preparation ended (or at once when none ran).
  void prepareBrisel(const OrganizationProfile& profile, std::function<void()> finished = {});
  const std::optional<std::string>& briselError() const { return briselError_; }
  // Who refreshes the gateway account snapshot after a Pi import (the cloud account role).
  void setAccountSnapshotRefresher(std::function<void(const OrganizationProfile&)> refresh) {
    accountSnapshotRefresher_ = std::move(refresh);
  }
  // "sha256:<hex>" of the installer the last setup ran, shown beside its output.
  const std::optional<std::string>& installerDigest() const { return installerDigest_; }
  const base::Uuid& nativeWorkspaceId() const { return nativeWorkspaceId_; }

  // Provider setup: the key in the Keychain, the provider in models.json and the default
  // in settings.json. Throws CommandFailure ("Enter an API key for NAME.", ...).
  void saveProviderSetup(const ProviderDescriptor& provider, const std::string& apiKey,
                         const std::optional<std::string>& customBaseURL, const std::optional<std::string>& customModelId,
                         const std::vector<std::string>& discoveredModels, std::optional<ModelRole> selectedRole,
                         bool useAuto, const OrganizationProfile& profile);
  // Merges an existing Pi agent folder (the folder, its "agent" or ".pi/agent") into the
  // profile; the profile's own entries win.
  void importExternalPiSetup(const std::filesystem::path& folder, const OrganizationProfile& profile);

  // Creates the profile's agent folder (0700) with its sub-folders and writes the seed
  // settings.json and models.json when missing; errors are swallowed.
  static void ensureEcosystemSeeded(const OrganizationProfile& profile);
  // {"defaultThinkingLevel": "high"} for the personal and built-in organisation profiles,
  // else the skills pattern that keeps shared skills out.
  static std::string seedSettingsJson(const OrganizationProfile& profile);

 private:
  void finishDownload(const OrganizationProfile& profile, const std::string& prefix,
                      std::optional<InstallerScript> script, const std::string& failure);
  void failSetup(const std::string& message);

  std::optional<OrganizationProfile> activeProfile_;
  bool ecosystemReady_ = false;
  base::Executor* main_ = nullptr;
  std::shared_ptr<TerminalLauncher> launcher_;
  std::optional<InstallerSource> installerSource_;
  std::map<base::Uuid, std::shared_ptr<ChildTerminal>> children_;
  std::map<base::Uuid, std::shared_ptr<PtyRing>> rings_;
  std::optional<OrganizationProfile> setupProfile_;
  bool setupRunsInstaller_ = false;
  std::shared_ptr<PtyRing> setupRing_;
  std::optional<std::string> setupOutput_, setupNotice_, accountError_, installerDigest_;
  base::Uuid nativeWorkspaceId_ = base::Uuid::v4();
  // Work handed to other threads checks this before it touches the host.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SetupPhase setupPhase_;
  int profileGeneration_ = 0;
  base::Signal<> changed_;
  base::Signal<bool> reprobed_;
  std::function<void(const OrganizationProfile&)> accountSnapshotRefresher_;
  BriselPreparer briselPreparer_;
  std::optional<std::string> briselError_;

 public:
  ~AccountHost() { *alive_ = false; }
};

}  // namespace velinto::settings
