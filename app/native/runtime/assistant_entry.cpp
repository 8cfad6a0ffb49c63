#include "assistant_entry.hpp"

#include <algorithm>
#include <set>

#include "app/settings/text.hpp"
#include "turn_request.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

kc::Json thinkingBlock(const StreamedThinkingBlock& t, const std::optional<std::int64_t>& durationMs) {
  kc::Json b = kc::Json::object();
  b.put("type", kc::Json::string("thinking"));
  b.put("thinking", kc::Json::string_value(t.text));
  b.put("thinkingSignature", kc::Json::string_value(t.signature));
  b.put("redacted", kc::Json::boolean_value(t.redacted));
  if (durationMs) b.put("durationMs", kc::Json::number_value(static_cast<double>(*durationMs)));
  return b;
}

kc::Json textBlock(const std::string& text) {
  kc::Json b = kc::Json::object();
  b.put("type", kc::Json::string("text"));
  b.put("text", kc::Json::string_value(text));
  return b;
}

// A provider's token count, 0 when absent or not a number.
double tokens(const kc::Json& usage, std::string_view key) {
  const kc::Json* v = usage.is_object() ? usage.find(key) : nullptr;
  return v && v->is_number() && v->number > 0 ? v->number : 0;
}

}  // namespace

kc::Json NSR::piUsage(const kc::Json& providerUsage) {
  // Anthropic counts cached input apart; OpenAI's prompt tokens include the cached ones.
  double cacheRead = tokens(providerUsage, "cache_read_input_tokens");
  double cacheWrite = tokens(providerUsage, "cache_creation_input_tokens");
  double input = tokens(providerUsage, "input_tokens");
  if (const kc::Json* details = providerUsage.is_object() ? providerUsage.find("prompt_tokens_details") : nullptr) {
    cacheRead = std::max(cacheRead, tokens(*details, "cached_tokens"));
  }
  if (double prompt = tokens(providerUsage, "prompt_tokens"); prompt > 0) input = std::max(0.0, prompt - cacheRead);
  double output = std::max(tokens(providerUsage, "output_tokens"), tokens(providerUsage, "completion_tokens"));
  kc::Json cost = kc::Json::object();
  for (const char* k : {"input", "output", "cacheRead", "cacheWrite", "total"}) cost.put(k, kc::Json::number_value(0));
  kc::Json usage = kc::Json::object();
  usage.put("input", kc::Json::number_value(input));
  usage.put("output", kc::Json::number_value(output));
  usage.put("cacheRead", kc::Json::number_value(cacheRead));
  usage.put("cacheWrite", kc::Json::number_value(cacheWrite));
  usage.put("totalTokens", kc::Json::number_value(input + output + cacheRead + cacheWrite));
  usage.put("cost", std::move(cost));
  return usage;
}

std::string NSR::normalizeStopReason(const StreamedModelResponse& a, bool anthropic, bool supportsFinishReason,
                                     const std::string& provider) {
  std::optional<std::string> raw = a.finishReason;
  if ((!raw || raw->empty()) && !supportsFinishReason) raw = a.toolCallsByIndex.empty() ? "stop" : "tool_calls";
  if (!raw || raw->empty()) throw CommandFailure("Provider " + provider + " stream omitted its stop reason.");
  const std::string& r = *raw;
  if (r == "end_turn" || r == "stop_sequence" || r == "pause_turn" || r == "stop") {
    return !anthropic && r == "stop" && !a.toolCallsByIndex.empty() ? "toolUse" : "stop";
  }
  if (r == "max_tokens" || r == "length") return "length";
  if (r == "tool_use" || r == "tool_calls") return "toolUse";
  throw CommandFailure("Provider " + provider + " stopped with " + r + ".");
}

std::string NSR::finalText(const StreamedModelResponse& a, bool anthropic) {
  if (!anthropic) return a.textBuffer;
  std::string text;
  for (const auto& [index, t] : a.textByIndex) text += t;
  return text;
}

AssistantEntry NSR::buildAssistantEntry(const StreamedModelResponse& a, bool anthropic, const std::string& finalText,
                                        const std::string& stopReason, const std::string& api, const std::string& provider,
                                        const std::string& modelId, const std::optional<std::string>& autoThinkingLevel) {
  std::set<std::int64_t> indexes;
  for (const auto& [i, v] : a.textByIndex) indexes.insert(i);
  for (const auto& [i, v] : a.thinkingByIndex) indexes.insert(i);
  for (const auto& [i, v] : a.toolCallsByIndex) indexes.insert(i);

  AssistantEntry entry;
  kc::Json content = kc::Json::array();
  if (!anthropic) {
    for (const auto& [i, t] : a.thinkingByIndex) {
      if (!t.text.empty()) content.push(thinkingBlock(t, a.thinkingDurationMs));
    }
    if (!finalText.empty()) content.push(textBlock(finalText));
  }
  const bool truncated = stopReason == "length";
  for (std::int64_t i : indexes) {
    if (auto text = a.textByIndex.find(i); text != a.textByIndex.end() && !text->second.empty()) {
      content.push(textBlock(text->second));
    }
    if (auto thinking = a.thinkingByIndex.find(i); anthropic && thinking != a.thinkingByIndex.end()) {
      if (thinking->second.signature.empty()) throw CommandFailure("Anthropic returned unsigned thinking.");
      content.push(thinkingBlock(thinking->second, a.thinkingDurationMs));
    }
    auto call = a.toolCallsByIndex.find(i);
    if (call == a.toolCallsByIndex.end() || truncated) continue;
    const StreamedToolCall& c = call->second;
    if (c.id.empty() || c.name.empty()) throw CommandFailure("Provider returned an incomplete tool call.");
    std::string text = settings::trimmed(c.arguments);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.erase(text.begin());
    if (text.empty()) text = "{}";
    kc::Json arguments;
    std::string error;
    if (!kc::parse_json(text, arguments, error)) throw JsonReadFailure(error);
    if (!arguments.is_object()) throw CommandFailure("Tool call " + c.name + " had invalid JSON arguments.");
    kc::Json block = kc::Json::object();
    block.put("type", kc::Json::string("toolCall"));
    block.put("id", kc::Json::string_value(c.id));
    block.put("name", kc::Json::string_value(c.name));
    block.put("arguments", arguments);
    content.push(std::move(block));
    entry.toolCalls.push_back({c.id, c.name, kc::write_json(arguments)});
  }
  if (content.items.empty() && !(truncated && !a.toolCallsByIndex.empty())) {
    throw CommandFailure("Provider returned an empty response.");
  }
  if (!truncated && (stopReason == "toolUse") != !entry.toolCalls.empty()) {
    throw CommandFailure("Provider stop reason and tool calls disagree.");
  }

  kc::Json message = kc::Json::object();
  message.put("role", kc::Json::string("assistant"));
  message.put("api", kc::Json::string_value(api));
  message.put("provider", kc::Json::string_value(provider));
  message.put("model", kc::Json::string_value(modelId));
  message.put("stopReason", kc::Json::string_value(stopReason));
  message.put("content", std::move(content));
  message.put("timestamp", kc::Json::number_value(static_cast<double>(nowMs())));
  if (autoThinkingLevel) message.put("autoThinkingLevel", kc::Json::string_value(*autoThinkingLevel));
  kc::Json providerUsage;
  if (a.usageData) {
    std::string error;
    if (kc::parse_json(*a.usageData, providerUsage, error) && providerUsage.is_object() && !providerUsage.members.empty()) {
      message.put("providerUsage", providerUsage);
    }
  }
  message.put("usage", piUsage(providerUsage));
  if (truncated && !a.toolCallsByIndex.empty()) {
    kc::Json partial = kc::Json::array();
    for (const auto& [i, c] : a.toolCallsByIndex) {
      kc::Json p = kc::Json::object();
      p.put("index", kc::Json::number_value(static_cast<double>(i)));
      p.put("id", kc::Json::string_value(c.id));
      p.put("name", kc::Json::string_value(c.name));
      p.put("arguments", kc::Json::string_value(c.arguments));
      partial.push(std::move(p));
    }
    message.put("providerPartialToolCalls", std::move(partial));
  }
  kc::Json payload = kc::Json::object();
  payload.put("message", std::move(message));
  entry.payload = kc::write_json_utf8_safe(payload);
  return entry;
}

}  // namespace velinto::native
