#include "request_body.hpp"

#include <cmath>

#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"
#include "app/settings/text.hpp"
#include "base/digest.hpp"
#include "journal_format.hpp"
#include "local_models.hpp"
#include "model_config.hpp"
#include "openai_messages.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

const kc::Json* member(const kc::Json& object, std::string_view key, kc::Json::Kind kind) {
  const kc::Json* v = lastMember(object, key);
  return v && v->kind == kind ? v : nullptr;
}

bool compatFlag(const kc::Json& compat, std::string_view key, bool fallback) {
  const kc::Json* v = member(compat, key, kc::Json::Kind::Bool);
  return v ? v->is_true() : fallback;
}

std::string compatText(const kc::Json& compat, std::string_view key, const std::string& fallback) {
  const kc::Json* v = member(compat, key, kc::Json::Kind::String);
  return v ? v->text : fallback;
}

kc::Json cacheMarker() {
  kc::Json m = kc::Json::object();
  m.put("type", kc::Json::string("ephemeral"));
  return m;
}

int anthropicBudget(const std::string& level) {
  if (level == "minimal") return 1024;
  if (level == "low") return 2048;
  if (level == "medium") return 8192;
  if (level == "high" || level == "xhigh" || level == "max") return 16384;
  return 1024;
}

bool isEmptyTextBlock(const kc::Json& block) {
  const std::string* type = stringMember(block, "type");
  if (!type || *type != "text") return false;
  const std::string* text = stringMember(block, "text");
  return !text || text->empty();
}

void markLastUserMessage(std::vector<kc::Json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string* role = stringMember(*it, "role");
    if (!role || *role != "user") continue;
    kc::Json* content = it->find("content");
    if (!content) return;
    if (content->is_array() && !content->items.empty()) {
      for (auto b = content->items.rbegin(); b != content->items.rend(); ++b) {
        if (!isEmptyTextBlock(*b)) {
          if (b->is_object()) b->put("cache_control", cacheMarker());
          break;
        }
      }
    } else if (content->is_string() && !content->text.empty()) {
      kc::Json block = kc::Json::object();
      block.put("type", kc::Json::string("text"));
      block.put("text", kc::Json::string_value(content->text));
      block.put("cache_control", cacheMarker());
      kc::Json list = kc::Json::array();
      list.push(std::move(block));
      *content = std::move(list);
    }
    return;
  }
}

std::string hexDigest(const std::string& text) {
  std::string d = base::digest::sha256(text);
  auto colon = d.find(':');
  return colon == std::string::npos ? d : d.substr(colon + 1);
}

constexpr const char* kHandoffLead = "Current task handoff (private JSON data; use these decisions over older task history):\n";

}  // namespace

kc::Json NSR::bridgeContinuationProvenance(const std::vector<kc::Json>& wire, const std::map<std::string, kc::Json>& folded,
                                           const std::vector<std::string>& volatileTexts) {
  kc::Json out = kc::Json::object();
  out.put("v", kc::Json::number_value(1));
  kc::Json vol = kc::Json::array();
  for (const auto& t : volatileTexts) {
    if (!t.empty()) vol.push(kc::Json::string_value(t));
  }
  out.put("volatile", std::move(vol));
  kc::Json folds = kc::Json::array();
  for (const kc::Json& m : wire) {
    const std::string* role = stringMember(m, "role");
    const std::string* id = stringMember(m, "tool_call_id");
    if (!role || *role != "tool" || !id) continue;
    auto it = folded.find(*id);
    if (it == folded.end()) continue;
    kc::Json f = kc::Json::object();
    f.put("tool_call_id", kc::Json::string_value(*id));
    f.put("original_sha256", kc::Json::string_value(hexDigest(extractText(lastMember(it->second, "content")))));
    f.put("folded_sha256", kc::Json::string_value(hexDigest(extractText(lastMember(m, "content")))));
    folds.push(std::move(f));
  }
  out.put("folds", std::move(folds));
  return out;
}

kc::Json NSR::requestBody(const RequestBodyInputs& in) {
  const kc::Json& model = in.model;
  const bool images = declaresImageInput(model);
  std::vector<kc::Json> messages = convertToOpenAIMessages(
      in.context, {in.provider, in.cwd, in.agentDir, in.allowSubagent, in.taskHandoffContext, in.workContext, images});
  const kc::Json* compatValue = member(model, "compat", kc::Json::Kind::Object);
  const kc::Json compat = compatValue ? *compatValue : kc::Json::object();
  const std::string level = effectiveThinking(in.context.thinkingLevel, model);
  const kc::Json* levelMapValue = member(model, "thinkingLevelMap", kc::Json::Kind::Object);
  const kc::Json levelMap = levelMapValue ? *levelMapValue : kc::Json::object();
  const kc::Json* mappedValue = member(levelMap, level, kc::Json::Kind::String);
  const std::string mapped = mappedValue ? mappedValue->text : level;
  const kc::Json* reasoningValue = member(model, "reasoning", kc::Json::Kind::Bool);
  const bool reasoning = reasoningValue && reasoningValue->is_true();
  std::optional<std::int64_t> maxTokens;
  if (const kc::Json* m = member(model, "maxTokens", kc::Json::Kind::Number)) {
    maxTokens = static_cast<std::int64_t>(m->number);
    if (*maxTokens < 1) throw CommandFailure("Invalid maxTokens for " + in.provider + "/" + in.modelId + ".");
  }

  kc::Json body = kc::Json::object();
  if (in.anthropic) {
    if (!maxTokens) throw CommandFailure("Missing maxTokens for " + in.provider + "/" + in.modelId + ". Configure the model in Pi.");
    AnthropicConversation conv = convertToAnthropicMessages(messages, in.provider, in.modelId);
    kc::Json tools = kc::Json::array();
    for (const kc::Json& d : in.tools) {
      const kc::Json* fn = member(d, "function", kc::Json::Kind::Object);
      if (!fn) continue;
      const kc::Json* name = member(*fn, "name", kc::Json::Kind::String);
      const kc::Json* description = member(*fn, "description", kc::Json::Kind::String);
      const kc::Json* parameters = member(*fn, "parameters", kc::Json::Kind::Object);
      if (!name || !description || !parameters) continue;
      kc::Json t = kc::Json::object();
      t.put("name", *name);
      t.put("description", *description);
      t.put("input_schema", *parameters);
      tools.push(std::move(t));
    }
    if (!tools.items.empty()) tools.items.back().put("cache_control", cacheMarker());
    body.put("model", kc::Json::string_value(in.modelId));
    body.put("max_tokens", kc::Json::number_value(static_cast<double>(*maxTokens)));
    if (!conv.system.empty()) {
      kc::Json block = kc::Json::object();
      block.put("type", kc::Json::string("text"));
      block.put("text", kc::Json::string_value(conv.system));
      block.put("cache_control", cacheMarker());
      kc::Json system = kc::Json::array();
      system.push(std::move(block));
      body.put("system", std::move(system));
    } else {
      body.put("system", kc::Json::string(""));
    }
    markLastUserMessage(conv.messages);
    kc::Json list = kc::Json::array();
    for (auto& m : conv.messages) list.push(std::move(m));
    body.put("messages", std::move(list));
    body.put("tools", std::move(tools));
    body.put("stream", kc::Json::boolean_value(in.streaming));
    if (reasoning) {
      if (level == "off") {
        const kc::Json* off = lastMember(levelMap, "off");
        if (!(off && off->is_null())) {
          kc::Json disabled = kc::Json::object();
          disabled.put("type", kc::Json::string("disabled"));
          body.put("thinking", std::move(disabled));
        }
      } else if (compatFlag(compat, "forceAdaptiveThinking", false)) {
        kc::Json adaptive = kc::Json::object();
        adaptive.put("type", kc::Json::string("adaptive"));
        adaptive.put("display", kc::Json::string("summarized"));
        body.put("thinking", std::move(adaptive));
        std::string effort = mappedValue ? mappedValue->text
                             : (level == "minimal" || level == "low") ? "low"
                             : level == "medium"                       ? "medium"
                                                                       : "high";
        kc::Json config = kc::Json::object();
        config.put("effort", kc::Json::string_value(effort));
        body.put("output_config", std::move(config));
      } else {
        std::int64_t room = *maxTokens < 1024 ? 0 : *maxTokens - 1024;
        std::int64_t budget = std::min<std::int64_t>(room, anthropicBudget(level));
        if (budget < 1024) throw CommandFailure("Model output limit is too small for Anthropic thinking.");
        kc::Json thinking = kc::Json::object();
        thinking.put("type", kc::Json::string("enabled"));
        thinking.put("budget_tokens", kc::Json::number_value(static_cast<double>(budget)));
        thinking.put("display", kc::Json::string("summarized"));
        body.put("thinking", std::move(thinking));
      }
    }
    return body;
  }

  const std::string format = compatText(compat, "thinkingFormat", "openai");
  if (reasoning && format != "openai") {
    throw CommandFailure("Native session does not support thinking format " + format + " for " + in.provider + "/" +
                         in.modelId + ". Use its Pi session.");
  }
  for (const kc::Json& m : messages) {
    const std::string* role = stringMember(m, "role");
    const kc::Json* blocks = member(m, "pi_content", kc::Json::Kind::Array);
    if (!role || *role != "tool" || !blocks) continue;
    for (const kc::Json& b : blocks->items) {
      const std::string* type = stringMember(b, "type");
      if (!type || *type != "text") {
        throw CommandFailure("Native OpenAI conversion cannot replay non-text tool results. Use the Pi session.");
      }
    }
  }
  for (kc::Json& m : messages) {
    const std::string* role = stringMember(m, "role");
    if (role && *role == "assistant" && stringMember(m, "pi_provider") && *stringMember(m, "pi_provider") == in.provider &&
        stringMember(m, "pi_model") && *stringMember(m, "pi_model") == in.modelId && !m.find("reasoning_content")) {
      if (const kc::Json* thinking = member(m, "pi_thinking", kc::Json::Kind::Array)) {
        std::string joined;
        bool any = false;
        for (const kc::Json& b : thinking->items) {
          const std::string* text = stringMember(b, "thinking");
          if (!text || text->empty()) continue;
          const std::string* sig = stringMember(b, "thinkingSignature");
          if (sig && !sig->empty() && *sig != "reasoning_content") continue;
          if (any) joined += "\n";
          joined += *text;
          any = true;
        }
        if (any) m.put("reasoning_content", kc::Json::string_value(joined));
      }
    }
    for (const char* key : {"pi_thinking", "pi_content", "pi_provider", "pi_api", "pi_model", "is_error", "thought_signature",
                            "thoughtSignature"}) {
      while (m.remove(key)) {
      }
    }
  }
  const bool bridge = CLILocalBridges::kindForProvider(in.provider).has_value();
  if (!compatFlag(compat, "supportsMidConvoSystemMessages", false) && !bridge) {
    std::vector<kc::Json> kept;
    std::vector<std::string> systemTexts;
    for (kc::Json& m : messages) {
      const std::string* role = stringMember(m, "role");
      const kc::Json* content = lastMember(m, "content");
      if (role && *role == "system" && content && content->is_string()) {
        systemTexts.push_back(content->text);
      } else {
        kept.push_back(std::move(m));
      }
    }
    if (!systemTexts.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < systemTexts.size(); ++i) joined += (i ? "\n\n" : "") + systemTexts[i];
      kc::Json system = kc::Json::object();
      system.put("role", kc::Json::string("system"));
      system.put("content", kc::Json::string_value(joined));
      kept.insert(kept.begin(), std::move(system));
    }
    messages = std::move(kept);
  }
  body.put("model", kc::Json::string_value(in.modelId));
  body.put("stream", kc::Json::boolean_value(in.streaming));
  const bool localProvider = settings::lower(in.provider).rfind("velinto-local-", 0) == 0;
  if (!(in.tools.empty() && localProvider)) {
    kc::Json tools = kc::Json::array();
    for (const auto& t : in.tools) tools.push(t);
    body.put("tools", std::move(tools));
  }
  if (bridge) {
    std::vector<std::string> vol;
    if (in.taskHandoffContext) vol.push_back(kHandoffLead + *in.taskHandoffContext);
    if (in.workContext) vol.push_back(*in.workContext);
    body.put("kestrum_continuation", bridgeContinuationProvenance(messages, in.context.foldedToolResults, vol));
  }
  kc::Json list = kc::Json::array();
  list.items = std::move(messages);
  body.put("messages", std::move(list));
  if (maxTokens) {
    std::string field = compatText(compat, "maxTokensField", "max_tokens");
    if (field != "max_tokens" && field != "max_completion_tokens") throw CommandFailure("Unsupported max token field " + field + ".");
    body.put(field, kc::Json::number_value(static_cast<double>(*maxTokens)));
  }
  if (reasoning && compatFlag(compat, "supportsReasoningEffort", true)) {
    if (level == "off") {
      if (const kc::Json* off = member(levelMap, "off", kc::Json::Kind::String)) body.put("reasoning_effort", *off);
    } else {
      body.put("reasoning_effort", kc::Json::string_value(mapped));
    }
  }
  auto overwrite = [&](const kc::Json* params) {
    if (!params) return;
    for (const auto& [k, v] : params->members) {
      while (body.remove(k)) {
      }
      body.put(k, v);
    }
  };
  overwrite(member(model, "samplingParams", kc::Json::Kind::Object));
  if (const kc::Json* byLevel = member(model, "samplingParamsByThinkingLevel", kc::Json::Kind::Object)) {
    overwrite(member(*byLevel, level, kc::Json::Kind::Object));
  }
  return body;
}

}  // namespace velinto::native
