// What one model call of the native turn loop answers: answer text, thinking blocks, tool
// calls, the provider's usage report and the finish reason, filled strictly from an
// OpenAI chat-completions or an Anthropic messages answer, whole or streamed.
//
//   auto r = NativeSessionRuntime::parseCompletion(body, "openai", "gpt-5", false);
//   ModelStreamState state;                                  // one per streamed answer
//   auto step = state.apply(payload, isAnthropic, provider); // per "data:" payload
//   if (step.completes) r = state.finish();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/command/command_failure.hpp"
#include "json/json.hpp"

namespace velinto::native {

struct StreamedToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // raw JSON text, as the model wrote it
  friend bool operator==(const StreamedToolCall&, const StreamedToolCall&) = default;
};

struct StreamedThinkingBlock {
  std::string text;
  std::string signature;  // "reasoning_content" marks OpenAI-style reasoning
  bool redacted = false;
  friend bool operator==(const StreamedThinkingBlock&, const StreamedThinkingBlock&) = default;
};

// Maps are read in ascending key order by their consumers.
struct StreamedModelResponse {
  std::string textBuffer;                     // OpenAI style
  std::map<std::int64_t, std::string> textByIndex;  // Anthropic style
  std::map<std::int64_t, StreamedThinkingBlock> thinkingByIndex;
  std::optional<std::int64_t> thinkingDurationMs;
  std::map<std::int64_t, StreamedToolCall> toolCallsByIndex;
  std::optional<std::string> usageData;  // one JSON object, UTF-8
  std::optional<std::string> finishReason;
};

// A body or payload that is not JSON: the reader's own message, shown as it stands.
class JsonReadFailure : public command::CommandFailure {
 public:
  explicit JsonReadFailure(const std::string& readerMessage)
      : CommandFailure("The data couldn't be read because it isn't in the correct format (" + readerMessage + ").") {}
};

// What applying one stream payload told the caller.
struct StreamStep {
  bool completes = false;     // the Anthropic "message_stop" event
  bool thinkingGrew = false;  // non-empty thinking text was added
  bool answerBegan = false;   // answer text or tool-call output arrived
};

// The state of one streamed answer. Touched by one call only; no lock.
class ModelStreamState {
 public:
  // Applies one "data:" payload (never "[DONE]"). Throws CommandFailure with the messages
  // of a malformed event, JsonReadFailure for text that is not JSON.
  StreamStep apply(std::string_view payload, bool isAnthropic, const std::string& provider);
  // The response so far; thinkingDurationMs stays absent (the call supplies it).
  StreamedModelResponse finish() const;
  // The thinking blocks' texts in key order, joined with line feeds.
  std::string combinedThinking() const;

 private:
  void applyAnthropic(const kc::Json& event, StreamStep& step);
  void applyOpenAI(const kc::Json& chunk, StreamStep& step);
  void applyToolFragment(const kc::Json& fragment, bool opening);
  void mergeUsage(const kc::Json& usage);

  StreamedModelResponse r_;
  kc::Json usage_ = kc::Json::object();
  bool firstToolDelta_ = true;
  std::int64_t currentToolIndex_ = 0;
};

namespace NativeSessionRuntime {

// Parses a whole (non-streamed) answer. Throws CommandFailure "Provider P sent an invalid
// chat completion.", "Unsupported Anthropic content block T.", or JsonReadFailure.
StreamedModelResponse parseCompletion(std::string_view body, const std::string& provider, const std::string& modelId,
                                      bool isAnthropic);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
