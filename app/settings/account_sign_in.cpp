// The account sign-in of the account host: the maker's account tool in the setup terminal.
#include "app/command/command_failure.hpp"
#include "app/command/search_paths.hpp"
#include "app/settings/account_host.hpp"
#include "app/settings/text.hpp"

namespace velinto::settings {

namespace {
constexpr std::size_t kAccountRingCapacity = 98304;
}

void AccountHost::beginSignIn(const OrganizationProfile& profile) {
  if (activeProfile_ != profile || setupPhase_.kind == SetupPhaseKind::running) return;
  const bool changed = setupPhase_.kind != SetupPhaseKind::idle || setupNotice_ || setupOutput_;
  setupPhase_ = {};
  setupNotice_.reset();
  setupOutput_.reset();
  if (changed) changed_.emit();
}

void AccountHost::startAccountSignIn(const OrganizationProfile& profile) {
  if (setupOutput_) {
    setupOutput_.reset();
    changed_.emit();
  }
  if (activeProfile_ != profile) return setSetupPhase({SetupPhaseKind::failed, "Organization changed. Open sign-in again."});
  if (children_.count(setupSurfaceUUID()))
    return setSetupPhase({SetupPhaseKind::failed, "An account sign-in is already running."});
  const bool builtIn = profile.cloudOrgId && lower(*profile.cloudOrgId) == builtInOrganizationId();
  std::filesystem::path tool;
  try {
    tool = command::locate("kestrum-account");
  } catch (const std::exception& e) {
    if (builtIn) return startSetup(profile);
    return setSetupPhase({SetupPhaseKind::failed, std::string("Account sign-in could not start: ") + e.what()});
  }
  auto ring = std::make_shared<PtyRing>(kAccountRingCapacity);
  std::vector<std::string> arguments{"connect", "--new-key"};
  if (profile.id != OrganizationProfile::defaultPersonalId() && !builtIn) arguments.push_back("--application-consumer");
  if (!launcher_) return setSetupPhase({SetupPhaseKind::failed, "Account sign-in could not start: no terminal is available."});
  std::shared_ptr<ChildTerminal> child;
  try {
    // The profile's identity-service folder is not known to this host yet (it belongs to
    // the team model), so the tool gets none.
    child = launcher_->spawn({.executable = tool,
                              .arguments = arguments,
                              .surfaceId = setupSurfaceUUID(),
                              .workspaceId = nativeWorkspaceId_,
                              .cwd = std::nullopt,
                              .agentDir = profile.profileRoot(),
                              .briselBind = profile.briselBind,
                              .quenchetDir = std::nullopt,
                              .extraEnv = {}},
                             ring);
  } catch (const std::exception& e) {
    return setSetupPhase({SetupPhaseKind::failed, std::string("Account sign-in could not start: ") + e.what()});
  }
  attach(child, setupSurfaceUUID());
  rings_[setupSurfaceUUID()] = ring;
  setupRing_ = ring;
  setupProfile_ = profile;
  setupRunsInstaller_ = false;
  setupPhase_ = {SetupPhaseKind::running, ""};
  changed_.emit();
}

}  // namespace velinto::settings
