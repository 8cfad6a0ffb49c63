// The one conversion of a branch's context (the journal's message shape) into the message
// list of an OpenAI-style chat request: a leading system message with the whole system
// prompt, then user, assistant and tool messages. Assistant and tool messages also carry
// private "pi_" keys (content blocks, thinking, provider, api, model) that the Anthropic
// conversion and the request body use; the body removes them before anything is sent.
//
//   auto messages = NativeSessionRuntime::convertToOpenAIMessages(context, {.provider = "openai", .cwd = cwd});
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "session_context.hpp"

namespace velinto::native {

struct OpenAIConversionInputs {
  std::string provider{};
  std::string cwd{};
  std::optional<std::string> agentDir{};
  bool allowSubagent = false;
  std::optional<std::string> taskHandoffContext{};
  std::optional<std::string> workContext{};
  bool supportsImages = false;
};

namespace NativeSessionRuntime {

// Throws CommandFailure "Invalid text block in session history.", "Invalid image block in
// session history.", "Unsupported user content in session history." or "Invalid tool call
// in session history.".
std::vector<kc::Json> convertToOpenAIMessages(const SessionContext& context, const OpenAIConversionInputs& inputs);

// Compact JSON with object keys sorted at every level and invalid UTF-8 repaired.
std::string sortedCompactJson(const kc::Json& value);

// The text of a whole conversion's system prompt block for the instruction files that
// must be read again; "" when none. Exposed for the tests.
std::string invalidatedInstructionsBlock(const SessionContext& context, const std::string& cwd,
                                         const std::optional<std::string>& agentDir);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
