#include "app/conversation/admitted_model.hpp"

#include "app/command/command_failure.hpp"
#include "app/native/runtime/ready_model.hpp"
#include "app/native/session_context.hpp"
#include "app/native/session_runtime.hpp"
#include "app/native/turn_coordinator.hpp"

namespace velinto::conversation {

namespace {

native::ReadyModel::Destination destinationOf(NativeTurnAdmission::Destination d) {
  switch (d) {
    case NativeTurnAdmission::Destination::onDevice: return native::ReadyModel::Destination::onDevice;
    case NativeTurnAdmission::Destination::localServer: return native::ReadyModel::Destination::localServer;
    case NativeTurnAdmission::Destination::hosted: return native::ReadyModel::Destination::hosted;
    case NativeTurnAdmission::Destination::automatic: return native::ReadyModel::Destination::automatic;
  }
  return native::ReadyModel::Destination::hosted;
}

}  // namespace

native::TurnAdmission turnAdmission(const NativeTurnAdmission& admission) {
  return {{{admission.provider, admission.modelId}, destinationOf(admission.destination)}, admission.branch};
}

bool pinsAdmittedModel(const std::optional<NativeTurnAdmission>& admission, bool journalRecordsModel) {
  return admission && admission->destination == NativeTurnAdmission::Destination::hosted && !journalRecordsModel;
}

native::IndexedSession pinAdmittedModel(const native::IndexedSession& session, const NativeTurnAdmission& admission,
                                        const std::optional<std::string>& agentDir) {
  const native::ModelSelection admitted{admission.provider, admission.modelId};
  return native::NativeTurnCoordinator::shared().mutateSession(session, [&](native::IndexedSession current) {
    const command::CommandFailure changed("The available model changed. Review your draft and send again.");
    const native::SessionContext context =
        native::NativeSessionStore::buildSessionContext(current.file, current, native::LeafSelection::current());
    if (native::NativeSessionRuntime::promptBranch(current) != admission.branch) throw changed;
    if (context.model && *context.model != admitted) throw changed;
    std::optional<native::ReadyModel> ready;
    try {
      ready = native::NativeSessionRuntime::checkedReadyModel(admitted, agentDir, false);
    } catch (const std::exception&) {
      throw changed;
    }
    if (!ready || *ready != turnAdmission(admission).model)
      throw changed;
    if (context.model) return current;
    kc::Json fields = kc::Json::object();
    fields.put("provider", kc::Json::string_value(admitted.provider));
    fields.put("modelId", kc::Json::string_value(admitted.modelId));
    return native::NativeSessionRuntime::appendEntry(std::move(current), "model_change", fields);
  });
}

}  // namespace velinto::conversation
