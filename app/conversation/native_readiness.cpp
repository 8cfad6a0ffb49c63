// Native model readiness: whether the shown native session has a usable model, computed
// off main from the agent folder's settings, model lists, local servers and keychain, and
// kept only while the facts it was computed for still hold.
#include "app/cloud/account_store.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/failure_text.hpp"
#include "app/conversation/off_main.hpp"
#include "app/native/runtime/ready_model.hpp"

namespace velinto::conversation {

namespace {

namespace NSR = native::NativeSessionRuntime;

NativeReadyModel readyOf(const native::ReadyModel& m) {
  using D = native::ReadyModel::Destination;
  NativeTurnAdmission::Destination d = NativeTurnAdmission::Destination::hosted;
  switch (m.destination) {
    case D::onDevice: d = NativeTurnAdmission::Destination::onDevice; break;
    case D::localServer: d = NativeTurnAdmission::Destination::localServer; break;
    case D::hosted: d = NativeTurnAdmission::Destination::hosted; break;
    case D::automatic: d = NativeTurnAdmission::Destination::automatic; break;
  }
  return {m.selection.provider, m.selection.modelId, d};
}

NativeModelReadiness readyState(const native::ReadyModel& m) {
  NativeModelReadiness r;
  r.kind = NativeModelReadiness::Kind::ready;
  r.ready = readyOf(m);
  return r;
}

NativeModelReadiness computeReadiness(const std::optional<native::ModelSelection>& selection,
                                      const std::optional<std::string>& agentDir, bool nativeOwned) {
  auto failed = [](std::exception_ptr e) {
    NativeModelReadiness r;
    r.kind = NativeModelReadiness::Kind::failed;
    r.failure = describe(e);
    return r;
  };
  auto setup = [&]() {
    try {
      NativeModelReadiness r;
      r.kind = NativeModelReadiness::Kind::setup;
      const auto preferred = NSR::configuredDefault(agentDir);
      if (auto local = NSR::firstLocalModel(agentDir, preferred, false)) r.local = readyOf(*local);
      if (auto hosted = NSR::availableHostedModel(agentDir)) r.hosted = readyOf(*hosted);
      r.hasCloudSession = cloud::KestrumAccountStore::loadToken(cloud::KestrumAccountStore::sharedAccountKey).has_value();
      return r;
    } catch (...) {
      return failed(std::current_exception());
    }
  };
  if (selection) {
    // The journal's own model not resolving is no failure: the user picks another.
    try {
      if (auto ready = NSR::checkedReadyModel(*selection, agentDir, true)) return readyState(*ready);
    } catch (...) {
    }
    return setup();
  }
  if (!nativeOwned) return setup();
  try {
    const auto preferred = NSR::configuredDefault(agentDir);
    if (auto local = NSR::firstLocalModel(agentDir, preferred, true)) return readyState(*local);
    if (auto hosted = NSR::availableHostedModel(agentDir)) return readyState(*hosted);
  } catch (...) {
    return failed(std::current_exception());
  }
  return setup();
}

}  // namespace

NativeModelReadiness ConversationModel::nativeModelReadiness() const {
  const auto& snapshot = nativeModelSnapshot();
  if (changingNativeModel() || !snapshot) return {};
  if (currentNativeOwner() != snapshot->owner) return {};
  if (snapshot->selection != journalModelSelection()) return {};
  if (snapshot->choiceRevision != nativeModelChoiceRevision()) return {};
  return snapshot->state;
}

void ConversationModel::refreshLocalModels(bool force, TaskRef task, std::function<void()> done) {
  if (!done) done = [] {};
  if (!showsNativeModelInventory()) return done();
  offMain<std::vector<native::NativeLocalModels::Model>>(
      [force] { return native::NativeLocalModels::refresh(force); },
      [this, task, done](std::optional<std::vector<native::NativeLocalModels::Model>> models, std::exception_ptr error) {
        // An unchanged list wakes nobody.
        if (!error && !(task && task->cancelled()) && *models != localModelInventory()) localModelInventory.set(*models);
        done();
      });
}

void ConversationModel::refreshNativeModelReadiness(bool forceDiscovery, TaskRef task, std::function<void()> done) {
  if (!done) done = [] {};
  const auto owner = currentNativeOwner();
  if (!isNativeReady() || !owner || !restoredIndexed()) return done();
  const auto selection = journalModelSelection();
  const int revision = nativeModelChoiceRevision();
  const auto agentDir = boundAgentDir();
  const bool nativeOwned = restoredIndexed()->nativeOwned;
  auto stillValid = [this, task, owner] {
    return !(task && task->cancelled()) && isNativeReady() && currentNativeOwner() == owner;
  };
  refreshLocalModels(forceDiscovery, task, [=, this] {
    if (!stillValid()) return done();
    offMain<NativeModelReadiness>(
        [selection, agentDir, nativeOwned] { return computeReadiness(selection, agentDir, nativeOwned); },
        [=, this](std::optional<NativeModelReadiness> state, std::exception_ptr error) {
          // A result computed for facts that changed meanwhile is dropped.
          if (!error && stillValid() && journalModelSelection() == selection &&
              nativeModelChoiceRevision() == revision)
            nativeModelSnapshot.set(NativeModelSnapshot{*owner, selection, revision, *state});
          done();
        });
  });
}

}  // namespace velinto::conversation
