#include "model_response.hpp"

#include <cmath>

namespace velinto::native {
namespace {

using command::CommandFailure;

kc::Json parseJson(std::string_view text) {
  kc::Json doc;
  std::string error;
  if (!kc::parse_json(text, doc, error)) throw JsonReadFailure(error);
  return doc;
}

const std::string* str(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  return v && v->is_string() ? &v->text : nullptr;
}

const kc::Json* obj(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  return v && v->is_object() ? v : nullptr;
}

std::string strOr(const kc::Json& object, std::string_view key) {
  const std::string* s = str(object, key);
  return s ? *s : std::string();
}

// An integral JSON number within 64-bit range.
std::optional<std::int64_t> integer(const kc::Json* v) {
  if (!v || !v->is_number() || !std::isfinite(v->number) || std::floor(v->number) != v->number) return std::nullopt;
  if (std::fabs(v->number) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(v->number);
}

bool isArrayOfObjects(const kc::Json& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v.items) {
    if (!item.is_object()) return false;
  }
  return true;
}

// Compact JSON of a tool input; "{}" for an empty object.
std::string compactInput(const kc::Json& input) { return kc::write_json(input); }

CommandFailure unsupportedBlock(const kc::Json& block) {
  const std::string* type = str(block, "type");
  return CommandFailure("Unsupported Anthropic content block " + (type ? *type : std::string("unknown")) + ".");
}

}  // namespace

// ------------------------------------------------------------------ whole bodies

StreamedModelResponse NativeSessionRuntime::parseCompletion(std::string_view body, const std::string& provider,
                                                            const std::string& modelId, bool isAnthropic) {
  const CommandFailure invalid("Provider " + provider + " sent an invalid chat completion.");
  kc::Json doc = parseJson(body);
  if (!doc.is_object()) throw invalid;
  const std::string* model = str(doc, "model");
  if (!model || *model != modelId) throw invalid;
  StreamedModelResponse r;
  if (const kc::Json* usage = obj(doc, "usage")) r.usageData = kc::write_json(*usage);

  if (isAnthropic) {
    const std::string* type = str(doc, "type");
    const std::string* role = str(doc, "role");
    const kc::Json* content = doc.find("content");
    if (!type || *type != "message" || !role || *role != "assistant" || !content || !isArrayOfObjects(*content)) {
      throw invalid;
    }
    if (const std::string* stop = str(doc, "stop_reason")) r.finishReason = *stop;
    for (std::size_t i = 0; i < content->items.size(); ++i) {
      const kc::Json& block = content->items[i];
      const auto index = static_cast<std::int64_t>(i);
      const std::string* blockType = str(block, "type");
      if (!blockType) throw unsupportedBlock(block);
      if (*blockType == "text") {
        const std::string* text = str(block, "text");
        if (!text) throw invalid;
        r.textByIndex[index] = *text;
      } else if (*blockType == "thinking") {
        const std::string* thinking = str(block, "thinking");
        const std::string* signature = str(block, "signature");
        if (!thinking || !signature) throw invalid;
        r.thinkingByIndex[index] = {*thinking, *signature, false};
      } else if (*blockType == "redacted_thinking") {
        const std::string* data = str(block, "data");
        if (!data) throw invalid;
        r.thinkingByIndex[index] = {"", *data, true};
      } else if (*blockType == "tool_use") {
        const std::string* id = str(block, "id");
        const std::string* name = str(block, "name");
        const kc::Json* input = obj(block, "input");
        if (!id || !name || !input) throw invalid;
        r.toolCallsByIndex[index] = {*id, *name, compactInput(*input)};
      } else {
        throw unsupportedBlock(block);
      }
    }
    return r;
  }

  const std::string* object = str(doc, "object");
  const kc::Json* choices = doc.find("choices");
  if (!object || *object != "chat.completion" || !choices || !isArrayOfObjects(*choices) || choices->items.size() != 1) {
    throw invalid;
  }
  const kc::Json& choice = choices->items[0];
  const kc::Json* message = obj(choice, "message");
  const std::string* role = message ? str(*message, "role") : nullptr;
  if (!role || *role != "assistant") throw invalid;
  if (const std::string* finish = str(choice, "finish_reason")) r.finishReason = *finish;
  if (const kc::Json* content = message->find("content"); content && !content->is_null()) {
    if (!content->is_string()) throw invalid;
    r.textBuffer = content->text;
  }
  if (const std::string* reasoning = str(*message, "reasoning_content"); reasoning && !reasoning->empty()) {
    r.thinkingByIndex[0] = {*reasoning, "reasoning_content", false};
  }
  if (const kc::Json* calls = message->find("tool_calls"); calls && !calls->is_null()) {
    if (!isArrayOfObjects(*calls)) throw invalid;
    for (std::size_t i = 0; i < calls->items.size(); ++i) {
      const kc::Json& call = calls->items[i];
      const std::string* id = str(call, "id");
      const kc::Json* function = obj(call, "function");
      const std::string* name = function ? str(*function, "name") : nullptr;
      const std::string* arguments = function ? str(*function, "arguments") : nullptr;
      if (!id || !name || !arguments) throw invalid;
      r.toolCallsByIndex[static_cast<std::int64_t>(i)] = {*id, *name, *arguments};
    }
  }
  return r;
}

// ------------------------------------------------------------------ streams

StreamStep ModelStreamState::apply(std::string_view payload, bool isAnthropic, const std::string& provider) {
  kc::Json event = parseJson(payload);
  if (!event.is_object()) throw CommandFailure("Provider " + provider + " sent an invalid stream event.");
  if (const kc::Json* error = obj(event, "error")) {
    if (const std::string* message = str(*error, "message")) throw CommandFailure("Provider stream error: " + *message);
  }
  StreamStep step;
  if (isAnthropic) {
    applyAnthropic(event, step);
  } else {
    applyOpenAI(event, step);
  }
  return step;
}

void ModelStreamState::mergeUsage(const kc::Json& usage) {
  for (const auto& [key, value] : usage.members) usage_.put(key, value);
}

void ModelStreamState::applyAnthropic(const kc::Json& event, StreamStep& step) {
  const std::string* type = str(event, "type");
  if (type && *type == "message_stop") {
    step.completes = true;
    return;
  }
  if (const kc::Json* usage = obj(event, "usage")) mergeUsage(*usage);
  if (!type) return;
  if (*type == "message_start") {
    if (const kc::Json* message = obj(event, "message")) {
      if (const kc::Json* usage = obj(*message, "usage")) mergeUsage(*usage);
    }
  } else if (*type == "message_delta") {
    if (const kc::Json* delta = obj(event, "delta")) {
      if (const std::string* stop = str(*delta, "stop_reason")) r_.finishReason = *stop;
    }
  } else if (*type == "content_block_start") {
    auto index = integer(event.find("index"));
    const kc::Json* block = obj(event, "content_block");
    if (!index || !block) return;
    const std::string* blockType = str(*block, "type");
    if (!blockType) throw unsupportedBlock(*block);
    if (*blockType == "tool_use") {
      std::string arguments;
      if (const kc::Json* input = obj(*block, "input"); input && !input->members.empty()) arguments = compactInput(*input);
      r_.toolCallsByIndex[*index] = {strOr(*block, "id"), strOr(*block, "name"), std::move(arguments)};
    } else if (*blockType == "text") {
      r_.textByIndex[*index] = strOr(*block, "text");
    } else if (*blockType == "thinking") {
      r_.thinkingByIndex[*index] = {strOr(*block, "thinking"), strOr(*block, "signature"), false};
    } else if (*blockType == "redacted_thinking") {
      r_.thinkingByIndex[*index] = {"", strOr(*block, "data"), true};
    } else {
      throw unsupportedBlock(*block);
    }
  } else if (*type == "content_block_delta") {
    auto index = integer(event.find("index"));
    const kc::Json* delta = obj(event, "delta");
    if (!index || !delta) return;
    const std::string* deltaType = str(*delta, "type");
    if (!deltaType) throw CommandFailure("Unsupported Anthropic content delta unknown.");
    if (*deltaType == "text_delta") {
      std::string t = strOr(*delta, "text");
      if (!t.empty()) step.answerBegan = true;
      r_.textByIndex[*index] += t;
    } else if (*deltaType == "input_json_delta") {
      step.answerBegan = true;
      auto call = r_.toolCallsByIndex.find(*index);
      if (call == r_.toolCallsByIndex.end()) throw CommandFailure("Tool input delta without a tool block.");
      call->second.arguments += strOr(*delta, "partial_json");
    } else if (*deltaType == "thinking_delta" || *deltaType == "signature_delta") {
      auto block = r_.thinkingByIndex.find(*index);
      if (block == r_.thinkingByIndex.end()) throw CommandFailure("Thinking delta without a thinking block.");
      if (*deltaType == "thinking_delta") {
        std::string t = strOr(*delta, "thinking");
        if (!t.empty()) step.thinkingGrew = true;
        block->second.text += t;
      } else {
        block->second.signature += strOr(*delta, "signature");
      }
    } else {
      throw CommandFailure("Unsupported Anthropic content delta " + *deltaType + ".");
    }
  }
}

void ModelStreamState::applyOpenAI(const kc::Json& chunk, StreamStep& step) {
  if (const kc::Json* usage = obj(chunk, "usage")) mergeUsage(*usage);
  const kc::Json* choices = chunk.find("choices");
  if (!choices || !isArrayOfObjects(*choices) || choices->items.empty()) return;
  const kc::Json& choice = choices->items[0];
  if (const std::string* finish = str(choice, "finish_reason")) r_.finishReason = *finish;
  const kc::Json* delta = obj(choice, "delta");
  if (!delta) return;

  const std::string* reasoning = str(*delta, "reasoning_content");
  if (!reasoning) reasoning = str(*delta, "reasoning");
  if (reasoning && !reasoning->empty()) {
    auto [block, added] = r_.thinkingByIndex.try_emplace(0, StreamedThinkingBlock{"", "reasoning_content", false});
    block->second.text += *reasoning;
    step.thinkingGrew = true;
  }
  if (const std::string* content = str(*delta, "content")) {
    if (!content->empty()) step.answerBegan = true;
    r_.textBuffer += *content;
  }
  if (const kc::Json* calls = delta->find("tool_calls"); calls && isArrayOfObjects(*calls)) {
    if (calls->items.empty()) return;
    step.answerBegan = true;
    for (std::size_t i = 0; i < calls->items.size(); ++i) applyToolFragment(calls->items[i], i == 0 && firstToolDelta_);
    firstToolDelta_ = false;
  }
}

void ModelStreamState::applyToolFragment(const kc::Json& e, bool opening) {
  const std::string* id = str(e, "id");
  const bool hasId = id && !id->empty();
  if (auto index = integer(e.find("index"))) {
    currentToolIndex_ = *index;
  } else if (hasId) {
    if (opening) {
      currentToolIndex_ = 0;
    } else if (auto current = r_.toolCallsByIndex.find(currentToolIndex_);
               current != r_.toolCallsByIndex.end() && !current->second.id.empty() && current->second.id != *id) {
      currentToolIndex_ = r_.toolCallsByIndex.rbegin()->first + 1;
    }
  } else if (opening) {
    currentToolIndex_ = 0;
  }
  StreamedToolCall& call = r_.toolCallsByIndex[currentToolIndex_];
  if (hasId) call.id = *id;
  if (const kc::Json* function = obj(e, "function")) {
    if (const std::string* name = str(*function, "name"); name && !name->empty()) call.name += *name;
    if (const std::string* arguments = str(*function, "arguments")) call.arguments += *arguments;
  }
}

StreamedModelResponse ModelStreamState::finish() const {
  StreamedModelResponse r = r_;
  if (!usage_.members.empty()) r.usageData = kc::write_json(usage_);
  return r;
}

std::string ModelStreamState::combinedThinking() const {
  std::string joined;
  bool first = true;
  for (const auto& [index, block] : r_.thinkingByIndex) {
    if (!first) joined += '\n';
    first = false;
    joined += block.text;
  }
  return joined;
}

}  // namespace velinto::native
