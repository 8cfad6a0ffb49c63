// The pieces of a native turn that turn a session and a resolved model into a request:
// committing the user's input (refused when the model or branch changed underneath it),
// building each step's HTTP request (path, headers, credential, body), the turn's error
// types and its clock.
//
//   session = NativeSessionRuntime::commitTurnInput(session, admission, startModel, message, ready);
//   auto turn = NativeSessionRuntime::buildTurnRequest(inputs, requestBody);
//   auto answer = NativeSessionRuntime::streamModelWithAdmissionRetry(turn.request, options);
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model_call.hpp"
#include "provider_endpoints.hpp"
#include "ready_model.hpp"
#include "session_context.hpp"
#include "session_index.hpp"

namespace velinto::native {

// The error a turn ends with: what went wrong, whether the user's message reached the
// journal first, and whether the turn was cancelled. Its text is the cause's.
class TurnFailure : public std::runtime_error {
 public:
  TurnFailure(std::exception_ptr cause, std::string causeMessage, bool inputCommitted, bool cancelled)
      : std::runtime_error(causeMessage), cause(std::move(cause)), inputCommitted(inputCommitted), cancelled(cancelled) {}
  std::exception_ptr cause;
  bool inputCommitted;
  bool cancelled;
};

// What the request body of one step is built from; the turn loop's body builder turns it
// into the JSON body (model, system prompt, messages, tools, sampling).
struct RequestBodyInputs {
  std::string modelId;
  kc::Json model;  // the model configuration
  SessionContext context;
  std::string provider;
  std::string cwd;
  std::optional<std::string> agentDir;
  bool anthropic = false;
  std::vector<kc::Json> tools;
  bool streaming = true;
  bool allowSubagent = false;
  std::optional<std::string> taskHandoffContext;
  std::optional<std::string> workContext;
};
using RequestBodyBuilder = std::function<kc::Json(const RequestBodyInputs&)>;

struct TurnRequestInputs {
  IndexedSession session{};
  std::optional<std::string> thinkingOverride{};  // the step's automatic thinking level
  std::string provider{};
  std::string modelId{};
  std::optional<std::string> agentDir{};
  ProviderEndpoint endpoint{};
  bool isLocalProvider = false;  // provider id begins with "velinto-local-"
  std::string apiKey{};           // may be empty
  std::string cwd{};
  std::vector<kc::Json> tools{};
  bool streaming = true;
  bool allowSubagent = false;
  std::optional<std::string> taskHandoffContext{};
  std::optional<std::string> workContext{};
  // The session's context when the caller already built it for this very session; read
  // from the journal otherwise.
  const SessionContext* context = nullptr;
};

struct TurnRequest {
  ModelRequest request;
  bool anthropic = false;
  bool supportsFinishReason = true;
  bool supportsImages = false;
};

namespace NativeSessionRuntime {

// Epoch milliseconds, rounded: every timestamp a turn writes.
std::int64_t nowMs();

bool isMCPToolName(const std::string& name);

// The active wallet scope of the agent folder: "state/wallet-scope.txt" when it names a
// valid scope ("personal" or "org:<id>"), else "personal".
std::string activeWalletScope(const std::optional<std::string>& agentDir);

// Appends the user's message (after a "model_change" when the session had no model)
// through the coordinator. Throws "The model or conversation branch changed. Your draft
// is kept here.", "Could not serialize the user message.", command::CommandCancelled,
// TurnFailure (a committed but unverified model change) or the journal's failures.
IndexedSession commitTurnInput(const IndexedSession& session, const std::optional<TurnAdmission>& admission,
                               const std::optional<ModelSelection>& startModel, const std::string& serializedMessage,
                               const ModelSelection& readyModel, const base::CancelToken& cancel = {});

// Builds one step's request. Throws "Invalid endpoint URL <url>.", "Anthropic OAuth
// requires the Pi authentication transport.", "Provider <p> configures custom
// authentication headers; use its Pi session.", and the configuration and body failures.
TurnRequest buildTurnRequest(const TurnRequestInputs& inputs, const RequestBodyBuilder& requestBody);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
