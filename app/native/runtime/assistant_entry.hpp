// A model answer as the journal's assistant message, and the tool calls it asks for,
// refused when the answer is malformed (empty, unsigned thinking, incomplete calls, a stop
// reason that disagrees with the calls).
//
//   std::string stop = NativeSessionRuntime::normalizeStopReason(answer, anthropic, supportsFinish, provider);
//   auto entry = NativeSessionRuntime::buildAssistantEntry(answer, anthropic, finalText(answer, anthropic),
//                                                          stop, api, provider, model, std::nullopt);
//   session = coordinator.mutateSession(session, "message", entry.payload);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model_response.hpp"

namespace velinto::native {

// One tool call ready to run; `argsData` is always the JSON text of an object.
struct SerializedToolCall {
  std::string id;
  std::string name;
  std::string argsData;
  friend bool operator==(const SerializedToolCall&, const SerializedToolCall&) = default;
};

struct AssistantEntry {
  std::string payload;  // {"message": {...}} as JSON
  std::vector<SerializedToolCall> toolCalls;
};

namespace NativeSessionRuntime {

// The token counts in the form the Pi agent reads from every assistant message
// ({"input", "output", "cacheRead", "cacheWrite", "totalTokens", "cost"}), from the
// provider's usage object (either wire style); zeros where it has none.
kc::Json piUsage(const kc::Json& providerUsage);

// "stop", "length" or "toolUse". Throws "Provider P stream omitted its stop reason." or
// "Provider P stopped with R.".
std::string normalizeStopReason(const StreamedModelResponse& answer, bool anthropic, bool supportsFinishReason,
                                const std::string& provider);

// Anthropic: the text blocks in index order, joined; OpenAI: the text buffer.
std::string finalText(const StreamedModelResponse& answer, bool anthropic);

// Throws CommandFailure ("Provider returned an empty response.", "Anthropic returned
// unsigned thinking.", "Provider returned an incomplete tool call.", "Tool call N had
// invalid JSON arguments.", "Provider stop reason and tool calls disagree.") or
// JsonReadFailure for arguments that are not JSON.
AssistantEntry buildAssistantEntry(const StreamedModelResponse& answer, bool anthropic, const std::string& finalText,
                                   const std::string& stopReason, const std::string& api, const std::string& provider,
                                   const std::string& modelId, const std::optional<std::string>& autoThinkingLevel);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
