// The setup runner of the account host: the installer in the setup terminal.
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "app/command/command_failure.hpp"
#include "app/command/saved_workspaces.hpp"
#include "app/settings/account_host.hpp"
#include "app/settings/json_files.hpp"
#include "app/settings/keychain.hpp"

namespace velinto::settings {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kSetupRingCapacity = 98304;

bool isBuiltIn(const OrganizationProfile& profile) {
  if (!profile.cloudOrgId) return false;
  std::string id = *profile.cloudOrgId;
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id == builtInOrganizationId();
}

}  // namespace

base::Uuid AccountHost::setupSurfaceUUID() {
  static const base::Uuid id = command::zuzi::deterministicUUID("velinto:setup");
  return id;
}

void AccountHost::failSetup(const std::string& message) {
  setupProfile_.reset();
  setupRunsInstaller_ = false;
  setupPhase_ = {SetupPhaseKind::failed, message};
  changed_.emit();
}

void AccountHost::startSetup(std::optional<OrganizationProfile> profile) {
  if (setupPhase_.kind == SetupPhaseKind::running) return;
  if (!profile) profile = activeProfile_;
  if (!profile) return;
  setupProfile_ = profile;
  setupRunsInstaller_ = true;
  setupPhase_ = {SetupPhaseKind::running, ""};
  changed_.emit();
  const std::string prefix = isBuiltIn(*profile) ? "export KESTRUM_SKIP_ZUZI=1\nexport KESTRUM_SIGNIN=kestrum\n"
                                                 : "export KESTRUM_SKIP_ZUZI=1\n";
  const InstallerSource source = installerSource_.value_or(InstallerSource::fromDefaults());
  // The download blocks for up to 20 s: it runs on its own thread and reports back here.
  // The thread never touches the host itself: the executor runs the result, and only
  // while the host still exists.
  std::thread([this, main = main_, alive = alive_, source, prefix, chosen = *profile] {
    std::optional<InstallerScript> script;
    std::string failure;
    try {
      script = fetchInstallerScript(source);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    auto apply = [this, alive, chosen, prefix, script = std::move(script), failure] {
      if (*alive) finishDownload(chosen, prefix, script, failure);
    };
    if (main) main->post(std::move(apply));
    else apply();
  }).detach();
}

void AccountHost::finishDownload(const OrganizationProfile& profile, const std::string& prefix,
                                 std::optional<InstallerScript> script, const std::string& failure) {
  if (!script) return failSetup(failure);
  if (!launcher_) return failSetup("No terminal is available for the setup.");
  auto ring = std::make_shared<PtyRing>(kSetupRingCapacity);
  std::shared_ptr<ChildTerminal> child;
  try {
    child = launcher_->spawn({.executable = "/bin/sh",
                              .arguments = {"-c", prefix + script->text},
                              .surfaceId = setupSurfaceUUID(),
                              .workspaceId = nativeWorkspaceId_,
                              .cwd = std::nullopt,
                              .agentDir = std::nullopt,
                              .extraEnv = {}},
                             ring);
  } catch (const std::exception& e) {
    return failSetup(e.what());
  }
  (void)profile;
  installerDigest_ = script->digest;
  rings_[setupSurfaceUUID()] = ring;
  setupRing_ = ring;
  attach(child, setupSurfaceUUID());
  changed_.emit();
}

void AccountHost::attach(std::shared_ptr<ChildTerminal> child, const base::Uuid& surfaceId) {
  children_[surfaceId] = child;
  const ChildTerminal* owner = child.get();
  child->observeExit([this, main = main_, alive = alive_, surfaceId, owner](std::optional<int> status) {
    auto apply = [this, alive, surfaceId, owner, status] {
      if (*alive) childExited(surfaceId, owner, status);
    };
    if (main) main->post(std::move(apply));
    else apply();
  });
}

void AccountHost::childExited(const base::Uuid& surfaceId, const ChildTerminal* owner, std::optional<int> status) {
  auto it = children_.find(surfaceId);
  if (it == children_.end() || it->second.get() != owner) return;  // replaced by a newer child
  children_.erase(it);
  if (surfaceId != setupSurfaceUUID()) return;

  const bool success = status && ((*status & 0xFFFF) & ~0x80) == 0;
  if (success) {
    setupOutput_.reset();
  } else {
    setupOutput_ = setupRing_ ? outputTail(setupRing_->bytes(), 6) : std::nullopt;
  }
  std::string detail = "status unavailable";
  if (status && (*status & 0x7f)) detail = "signal " + std::to_string(*status & 0x7f);
  else if (status) detail = "exit " + std::to_string((*status >> 8) & 0xff);
  setupRing_.reset();
  const std::optional<OrganizationProfile> finished = std::move(setupProfile_);
  setupProfile_.reset();
  const std::string label = setupRunsInstaller_ ? "Setup" : "Account sign-in";
  setupRunsInstaller_ = false;
  const std::string name = finished ? finished->name : "the original profile";
  setupNotice_ = success ? label + " finished for " + name + "."
                         : label + " for " + name + " did not complete (" + detail + ").";

  if (!finished || finished != activeProfile_) {
    setupPhase_ = {};
    changed_.emit();
    return;
  }
  if (!success) {
    setupPhase_ = {SetupPhaseKind::failed, *setupNotice_};
    changed_.emit();
    return;
  }
  reprobeEcosystem(*finished);
  try {
    const fs::path auth = fs::path(finished->profileRoot()) / "auth.json";
    json::object document = readJsonObject(auth);
    const json::value* tolvane = document.if_contains("tolvane");
    const json::value* key = tolvane && tolvane->is_object() ? tolvane->get_object().if_contains("key") : nullptr;
    if (!key || !key->is_string() || key->get_string().empty())
      throw command::CommandFailure("The account producer did not write its Tolvane credential.");
    if (!VelintoKeychain::saveKey("tolvane", std::string(key->get_string()), finished->profileRoot()))
      throw command::CommandFailure("Keychain could not be updated.");
    reprobeEcosystem(*finished);
    setupPhase_ = {SetupPhaseKind::done, ""};
  } catch (const std::exception& e) {
    accountError_ = std::string("Account sign-in completed, but ") + e.what();
    setupPhase_ = {SetupPhaseKind::failed, *accountError_};
  }
  changed_.emit();
}

}  // namespace velinto::settings
