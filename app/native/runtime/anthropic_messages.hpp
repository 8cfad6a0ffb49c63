// The Anthropic Messages form of the native loop's conversation (a list of OpenAI-style
// chat messages with private "pi_" keys), and the small helpers that work on those
// messages: the thinking level a model really offers, stripping of provider-private block
// fields, the text of a content value, the system-marker test and declaration names.
//
//   auto [system, messages] = NativeSessionRuntime::convertToAnthropicMessages(list, "anthropic", "claude-x");
//   std::string level = NativeSessionRuntime::effectiveThinking("high", modelConfig);
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace velinto::native::NativeSessionRuntime {

struct AnthropicConversation {
  std::string system;
  std::vector<kc::Json> messages;  // {"role": "user"|"assistant", "content": [blocks]}
};

// Throws CommandFailure with the conversion's messages ("Invalid system message.", ...).
AnthropicConversation convertToAnthropicMessages(const std::vector<kc::Json>& messages, const std::string& provider,
                                                 const std::string& modelId);

// One of "off", "minimal", "low", "medium", "high", "xhigh", "max".
std::string effectiveThinking(const std::string& requested, const kc::Json& model);

// The block without "thought_signature", "thoughtSignature" and "textSignature".
kc::Json sanitizeBlockMetadata(kc::Json block);

// A string itself; the "text" of an array's text elements joined with "\n"; else "".
std::string extractText(const kc::Json* content);

// Some system message's text contains `marker`.
bool hasSystemMarker(const std::vector<kc::Json>& messages, const std::string& marker);

// "function"."name" of each declaration, "" when it has none.
std::vector<std::string> declarationNames(const std::vector<kc::Json>& declarations);

}  // namespace velinto::native::NativeSessionRuntime
