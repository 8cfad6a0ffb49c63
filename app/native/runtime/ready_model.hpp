// Can a session's selected model be used right now, and where do its requests go? A
// selection resolves to a ready model (selection plus destination) or to "not ready";
// local and hosted fallbacks are searched in fixed orders. Nothing here sends a request to
// a model: configuration, credentials and what the local hosts report decide.
//
//   auto ready = NativeSessionRuntime::checkedReadyModel({"openai", "gpt-5"}, agentDir, false);
//   if (!ready) refuse("Choose an available model before sending.");
//   NativeModelServices services;   // the session store's view of the same answers
#pragma once

#include <optional>
#include <string>

#include "model_services.hpp"
#include "session_context.hpp"
#include "session_index.hpp"

namespace velinto::native {

struct ReadyModel {
  enum class Destination { onDevice, localServer, hosted, automatic };
  ModelSelection selection;
  Destination destination = Destination::hosted;
  friend bool operator==(const ReadyModel&, const ReadyModel&) = default;
};

// The ready model and the prompt branch a message was composed for.
struct TurnAdmission {
  ReadyModel model;
  std::optional<std::string> branch;
};

namespace NativeSessionRuntime {

// Throws the endpoint and credential errors (MissingProvider, MissingCredential,
// NativeTransportUnavailable among them); nothing means not ready.
std::optional<ReadyModel> resolveReadyModel(const ModelSelection& selection, const std::optional<std::string>& agentDir,
                                            bool allowJournaledAutomatic);
// The same, with the three configuration errors read as "not ready".
std::optional<ReadyModel> checkedReadyModel(const ModelSelection& selection, const std::optional<std::string>& agentDir,
                                            bool allowJournaledAutomatic);
std::optional<ReadyModel> availableHostedModel(const std::optional<std::string>& agentDir);
std::optional<ReadyModel> firstLocalModel(const std::optional<std::string>& agentDir,
                                          const std::optional<ModelSelection>& preferred, bool automaticOnly);
std::optional<ReadyModel> implicitLocalModel(const std::optional<std::string>& agentDir);
std::optional<ModelSelection> configuredDefault(const std::optional<std::string>& agentDir);
// Starts the app's own server behind a selection when it is one of them. Throws the host's failure.
void startLocalModelHost(const std::string& provider, const std::string& baseURL);
// Throws "This session has no selected model." / "This session has an incomplete model selection.".
ModelSelection normalizeModel(const std::optional<ModelSelection>& selection);
std::optional<std::string> lastUserPrompt(const SessionContext& context);

// The entry a new prompt attaches to: the leaf, stepping back over model and thinking
// level changes.
std::optional<std::string> promptBranch(const IndexedSession& session);

}  // namespace NativeSessionRuntime

// The session store's model questions answered by the resolution above.
class NativeModelServices : public ModelServices {
 public:
  std::optional<ModelSelection> checkedReadyModel(const ModelSelection& model, const std::optional<std::string>& agentDir,
                                                  bool allowJournaledAutomatic) override;
  std::optional<ModelSelection> configuredDefault(const kc::Json& settings) override;
  std::optional<ModelSelection> firstLocalModel(const std::optional<std::string>& agentDir,
                                                const std::optional<ModelSelection>& preferred, bool automaticOnly) override;
  std::optional<ModelSelection> availableHostedModel(const std::optional<std::string>& agentDir) override;
};

}  // namespace velinto::native
