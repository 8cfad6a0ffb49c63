// One short answer from a language model beside the session's own turn, never inside it:
// the todo editor's interpretation, side answers and conversation names. Picks the model
// for a session (the hosted gateway's fast model, the session's own model when routing
// and consent allow it or it is local, else the best local model), checks routing and
// paid-cloud consent, and sends one non-streaming, tool-free request in the OpenAI
// chat-completions or the Anthropic messages shape.
//
//   auto model = NativeInputGate::resolveBackgroundModel(session, agentDir);
//   auto r = NativeInputGate::runSingleShotModelCompletion({.systemPrompt = "...", .messages = {{"user", q}},
//                                                           .sessionId = s.sessionId, .agentDir = agentDir,
//                                                           .model = model, .maxTokens = 1024, .timeoutSeconds = 20});
//
// Every failure is a CommandFailure with a sentence for the user, or a neighbour's error
// passed on. Keeps no state; any thread; blocks for at most the given time-out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeInputGate {

struct BackgroundModel {
  std::string provider;
  std::string modelId;
  friend bool operator==(const BackgroundModel&, const BackgroundModel&) = default;
};

struct CompletionMessage {
  std::string role;
  std::string content;
};

struct CompletionRequest {
  std::string systemPrompt;
  std::vector<CompletionMessage> messages;
  std::string sessionId;
  std::optional<std::string> agentDir;
  BackgroundModel model;
  std::int64_t maxTokens = 1024;
  double timeoutSeconds = 20;
  base::CancelToken cancel{};
};

struct CompletionResult {
  std::string text;  // as extracted, not trimmed
  std::optional<std::string> responseModel;
};

// Throws "No local model is available. Open Settings > Models to install one, or select
// a model explicitly." or the context build's failure.
BackgroundModel resolveBackgroundModel(const IndexedSession& session, const std::optional<std::string>& agentDir);

// Whether a request that does not stay on this machine may go to `provider` now.
bool allowsHostedBackground(const std::string& provider);

// The provider's model is served on this machine: the app's own servers on their ports,
// or a discovered local server listing this model at this base URL.
bool isLocalRoute(const std::string& provider, const std::string& modelId, const std::string& baseURL);

CompletionResult runSingleShotModelCompletion(const CompletionRequest& request);

// The text without an enclosing Markdown code fence (and its language tag), trimmed.
std::string stripMarkdownCodeFence(const std::string& text);

}  // namespace velinto::native::NativeInputGate
