// ACPClient: what the agent's "session/update" notifications turn into.
#include "app/agents/acp_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

std::optional<std::string> ACPClient::extractContentText(const json::value* content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_object()) {
    const json::object& o = content->get_object();
    if (auto text = json::stringAt(o, "text")) return text;
    if (const auto it = o.find("content"); it != o.end())
      return it->value().is_string() ? std::optional(std::string(it->value().get_string())) : std::nullopt;
    return std::nullopt;
  }
  if (content->is_array()) {
    std::optional<std::string> joined;
    for (const json::value& element : content->get_array()) {
      if (!element.is_object()) return std::nullopt;
    }
    for (const json::value& element : content->get_array()) {
      if (auto text = json::stringAt(element.get_object(), "text")) joined = joined.value_or("") + *text;
    }
    return joined;
  }
  return std::nullopt;
}

std::vector<ACPPlanStep> ACPClient::parsePlanEntries(const json::array& entries) {
  std::vector<ACPPlanStep> steps;
  for (size_t position = 0; position < entries.size(); ++position) {
    if (!entries[position].is_object()) continue;
    const json::object& entry = entries[position].get_object();
    const auto title = json::firstStringAt(entry, {"content", "title", "description"});
    if (!title) continue;
    std::string trimmedTitle = text::trimmed(*title);
    if (trimmedTitle.empty()) continue;
    ACPPlanStep step;
    step.title = std::move(trimmedTitle);
    step.status = rawACPStatus(json::stringAt(entry, "status").value_or("pending"));
    step.id = json::stringAt(entry, "id").value_or("step-" + std::to_string(position));
    step.priority = json::stringAt(entry, "priority");
    steps.push_back(std::move(step));
  }
  return steps;
}

void ACPClient::handleSessionUpdateLocked(const json::object& update) {
  const auto kind = json::stringAt(update, "sessionUpdate");
  if (!kind) return;
  const auto contentAt = [&](const char* key) -> const json::value* {
    const auto it = update.find(key);
    return it == update.end() ? nullptr : &it->value();
  };

  if (*kind == "agent_message_chunk" || *kind == "user_message_chunk" ||
      *kind == "agent_thought_chunk") {
    auto text = extractContentText(contentAt("content"));
    if (!text || text->empty()) return;
    if (*kind == "agent_message_chunk") yieldLocked(ACPEvent{ACPEvent::TextDelta{*text}});
    else if (*kind == "user_message_chunk") yieldLocked(ACPEvent{ACPEvent::UserHistoryChunk{*text}});
    else yieldLocked(ACPEvent{ACPEvent::ThoughtDelta{*text}});
    return;
  }
  if (*kind == "plan") {
    const json::array* entries = json::objectListAt(update, "entries");
    yieldLocked(ACPEvent{ACPEvent::PlanUpdated{entries ? parsePlanEntries(*entries) : std::vector<ACPPlanStep>{}}});
    return;
  }
  if (*kind == "tool_call" || *kind == "tool_call_update") {
    const ACPToolRecord record = upsertToolRecordLocked(update);
    yieldLocked(ACPEvent{ACPEvent::ToolUpsert{record}});
    extractWorkSignalsLocked(update, record);
    return;
  }
  if (*kind == "current_mode_update") {
    auto mode = json::stringAt(update, "currentModeId");
    if (!mode) mode = json::stringAt(update, "modeId");
    if (!mode || mode->empty()) return;
    currentModeId_ = *mode;
    yieldLocked(ACPEvent{ACPEvent::ModeChanged{*mode}});
    return;
  }
  if (*kind == "config_option_update") {
    const json::array* list = json::arrayAt(update, "configOptions");
    if (!list) return;
    auto options = parseConfigOptions(*list);
    if (options.empty()) return;
    configOptions_ = std::move(options);
    syncDerivedConfigFieldsLocked(configOptions_);
    yieldLocked(ACPEvent{ACPEvent::ConfigOptionsUpdated{configOptions_}});
    return;
  }
  if (*kind == "available_commands_update") {
    std::vector<ACPCommandInfo> commands;
    if (const json::array* list = json::objectListAt(update, "availableCommands")) {
      for (const json::value& entry : *list) {
        auto name = json::nonEmptyStringAt(entry.get_object(), "name");
        if (!name) continue;
        commands.push_back({*name, json::stringAt(entry.get_object(), "description").value_or("")});
      }
    }
    availableCommands_ = commands;
    yieldLocked(ACPEvent{ACPEvent::CommandsUpdated{std::move(commands)}});
    return;
  }
  if (*kind == "session_info_update") {
    if (auto title = json::stringAt(update, "title")) {
      std::string trimmedTitle = text::trimmed(*title);
      if (!trimmedTitle.empty()) yieldLocked(ACPEvent{ACPEvent::TitleUpdated{std::move(trimmedTitle)}});
    }
    return;
  }
  if (*kind == "usage_update") {
    ACPUsageSnapshot usage;
    usage.kind = ACPUsageSnapshot::Kind::context;
    usage.usedTokens = json::truncatedIntAt(update, "used");
    usage.contextSize = json::truncatedIntAt(update, "size");
    if (const json::object* cost = json::objectAt(update, "cost")) {
      const std::string currency = json::stringAt(*cost, "currency").value_or("USD");
      if (text::uppercased(currency) == "USD") usage.costUSD = json::numberAt(*cost, "amount");
    }
    yieldLocked(ACPEvent{ACPEvent::UsageUpdated{usage}});
    return;
  }
  if (*kind == "subagent_update") {
    ACPSubagentRecord subagent;
    subagent.id = json::firstStringAt(update, {"subagentId", "sessionId", "id"}).value_or(text::newUUID());
    subagent.role = json::firstStringAt(update, {"role", "title"}).value_or("Subagent");
    subagent.typeName = json::firstStringAt(update, {"agentName", "type"}).value_or("worker");
    subagent.status = json::firstStringAt(update, {"status", "state"}).value_or("running");
    subagent.summary = json::firstStringAt(update, {"summary", "task"}).value_or("");
    yieldLocked(ACPEvent{ACPEvent::SubagentUpdated{std::move(subagent)}});
  }
}

}  // namespace velinto::agents
