// Reading message content, reasoning and tool calls out of journal and feed JSON.
// All functions are pure and answer every input.
//
//   ContentParts parts = content(message.find("content"));
//   std::string text = joined(parts).value_or("");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/conversation/conversation_item.hpp"

namespace kc {
class Json;
}

namespace velinto::conversation {

ContentParts content(const kc::Json* value);
std::optional<std::string> joined(const ContentParts& parts);
ContentParts appending(const std::string& text, ContentParts parts);
std::string extractThinking(const kc::Json* value);

struct ThinkingBlock {
  std::string text;
  std::optional<std::int64_t> durationMs;
};
std::vector<ThinkingBlock> thinkingBlocks(const kc::Json* message);

struct MessageToolCall {
  std::string id, name, arguments;
  std::optional<std::string> parentId;
};
std::vector<MessageToolCall> toolCalls(const kc::Json* message);

std::optional<std::string> argumentsText(const kc::Json* value);
std::optional<std::string> toolResultText(const kc::Json* value);
std::optional<ContentParts> toolResultContent(const kc::Json* value);
std::optional<std::int64_t> nonNegativeInt64(const kc::Json* value);

}  // namespace velinto::conversation
