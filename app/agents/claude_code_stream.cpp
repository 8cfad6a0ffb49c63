// ClaudeCodeClient: what each line of Claude Code's stream-json output turns into.
#include "app/agents/claude_code_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

namespace {
const std::vector<ACPModeOption> kModes = {
    {"default", "Default", "Ask before edits and commands"},
    {"accept-edits", "Accept Edits", "Auto-approve file edits"},
    {"plan", "Plan", "Plan before making changes"},
    {"auto", "Full Access", "Bypass permission prompts"},
};

ACPToolRecord toolRecord(const std::string& id, const std::string& name, std::string inputSummary) {
  ACPToolRecord record;
  record.toolCallId = id;
  record.name = record.title = record.kind = name;
  record.status = "in_progress";
  record.inputSummary = std::move(inputSummary);
  return record;
}

// Counts of a turn's usage only count when integral.
int64_t integralAt(const json::object& usage, std::string_view key) {
  return json::intAt(usage, key).value_or(0);
}
}  // namespace

ACPSessionSnapshot ClaudeCodeClient::buildSessionSnapshotLocked(
    const std::string& sessionId, const std::optional<std::string>& modelId) const {
  ACPSessionSnapshot snapshot;
  snapshot.sessionId = sessionId;
  snapshot.modes = kModes;
  snapshot.currentModeId = currentModeId_ == "bypassPermissions" ? "auto"
                           : currentModeId_ == "acceptEdits"     ? "accept-edits"
                                                                 : currentModeId_;
  if (modelId && !modelId->empty()) snapshot.models.push_back({*modelId, *modelId});
  snapshot.currentModelId = modelId;
  return snapshot;
}

void ClaudeCodeClient::handleLineLocked(std::string_view line) {
  auto parsed = json::parseObject(line);
  if (!parsed) return;
  const json::object& message = *parsed;
  const auto type = json::stringAt(message, "type");
  if (!type) return;

  if (auto session = json::nonEmptyStringAt(message, "session_id"); session && session != sessionID_) {
    sessionID_ = *session;
    if (*type == "system" && json::stringAt(message, "subtype") == "init") {
      currentModelId_ = json::stringAt(message, "model");
      yieldLocked(ACPEvent{ACPEvent::SessionReady{buildSessionSnapshotLocked(*session, currentModelId_)}});
    }
  }

  if (*type == "control_request") {
    const json::object* request = json::objectAt(message, "request");
    if (request && json::stringAt(*request, "subtype") == "can_use_tool") requestPermissionLocked(message);
  } else if (*type == "control_response") {
    handleControlResponseLocked(message);
  } else if (*type == "system") {
    handleSystemLocked(message);
  } else if (*type == "stream_event") {
    handleStreamEventLocked(message);
  } else if (*type == "assistant") {
    handleAssistantLocked(message);
  } else if (*type == "user") {
    handleUserLocked(message);
  } else if (*type == "result") {
    handleResultLocked(message);
  }
}

void ClaudeCodeClient::handleControlResponseLocked(const json::object& message) {
  const json::object* response = json::objectAt(message, "response");
  if (!response || json::stringAt(*response, "request_id") != initializeRequestID_) return;
  if (json::stringAt(*response, "subtype") == "success") {
    yieldLocked(ACPEvent{ACPEvent::SessionReady{buildSessionSnapshotLocked(sessionID_.value_or(""), currentModelId_)}});
  } else {
    yieldLocked(ACPEvent{ACPEvent::Closed{json::stringAt(*response, "error").value_or("Claude Code did not initialize.")}});
  }
}

void ClaudeCodeClient::handleSystemLocked(const json::object& message) {
  const std::string subtype = json::stringAt(message, "subtype").value_or("");
  if (subtype == "init") {
    currentModelId_ = json::stringAt(message, "model");
    const auto commands = json::stringListAt(message, "slash_commands");
    if (!commands || commands->empty()) return;
    std::vector<ACPCommandInfo> infos;
    for (const auto& name : *commands) infos.push_back({name, ""});
    yieldLocked(ACPEvent{ACPEvent::CommandsUpdated{std::move(infos)}});
  } else if (subtype == "commands_changed") {
    const json::array* commands = json::objectListAt(message, "commands");
    if (!commands) return;
    std::vector<ACPCommandInfo> infos;
    for (const json::value& entry : *commands) {
      auto name = json::nonEmptyStringAt(entry.get_object(), "name");
      if (name) infos.push_back({*name, json::stringAt(entry.get_object(), "description").value_or("")});
    }
    if (!infos.empty()) yieldLocked(ACPEvent{ACPEvent::CommandsUpdated{std::move(infos)}});
  }
}

void ClaudeCodeClient::handleStreamEventLocked(const json::object& message) {
  const json::object* event = json::objectAt(message, "event");
  if (!event) return;
  const auto type = json::stringAt(*event, "type");
  if (type == "content_block_delta") {
    const json::object* delta = json::objectAt(*event, "delta");
    if (!delta) return;
    const std::string deltaType = json::stringAt(*delta, "type").value_or("");
    if (deltaType == "text_delta") {
      if (auto text = json::nonEmptyStringAt(*delta, "text")) {
        streamedTextThisTurn_ = true;
        yieldLocked(ACPEvent{ACPEvent::TextDelta{*text}});
      }
    } else if (deltaType == "thinking_delta") {
      if (auto thinking = json::nonEmptyStringAt(*delta, "thinking"))
        yieldLocked(ACPEvent{ACPEvent::ThoughtDelta{*thinking}});
    }
  } else if (type == "content_block_start") {
    const json::object* block = json::objectAt(*event, "content_block");
    if (!block || json::stringAt(*block, "type") != "tool_use") return;
    const std::string id = json::stringAt(*block, "id").value_or(text::newUUID());
    ACPToolRecord record = toolRecord(id, json::stringAt(*block, "name").value_or("Tool"), "");
    toolRecords_[id] = record;
    yieldLocked(ACPEvent{ACPEvent::ToolUpsert{std::move(record)}});
  }
}

void ClaudeCodeClient::handleAssistantLocked(const json::object& message) {
  const json::object* body = json::objectAt(message, "message");
  const json::array* content = body ? json::objectListAt(*body, "content") : nullptr;
  if (!content) return;

  const json::object* usage = json::objectAt(*body, "usage");
  const auto messageId = json::stringAt(*body, "id");
  if (usage && messageId && json::stringAt(*body, "model") != "<synthetic>") {
    if (countedMessageIDs_.insert(*messageId).second) {
      ACPUsageSnapshot snapshot;
      snapshot.kind = ACPUsageSnapshot::Kind::call;
      snapshot.inputTokens = json::truncatedIntAt(*usage, "input_tokens");
      snapshot.outputTokens = json::truncatedIntAt(*usage, "output_tokens");
      snapshot.cachedReadTokens = json::truncatedIntAt(*usage, "cache_read_input_tokens");
      snapshot.cacheWriteTokens = json::truncatedIntAt(*usage, "cache_creation_input_tokens");
      snapshot.model = json::stringAt(*body, "model");
      if (!snapshot.model) snapshot.model = currentModelId_;
      yieldLocked(ACPEvent{ACPEvent::UsageUpdated{snapshot}});
    }
  }

  for (const json::value& element : *content) {
    const json::object& block = element.get_object();
    const auto type = json::stringAt(block, "type");
    if (type == "tool_use") {
      const std::string id = json::stringAt(block, "id").value_or(text::newUUID());
      std::string summary;
      if (const json::object* input = json::objectAt(block, "input"))
        summary = text::prefixCharacters(json::compact(*input), 240);
      ACPToolRecord record = toolRecord(id, json::stringAt(block, "name").value_or("Tool"), std::move(summary));
      toolRecords_[id] = record;
      yieldLocked(ACPEvent{ACPEvent::ToolUpsert{std::move(record)}});
    } else if (type == "text") {
      auto text = json::nonEmptyStringAt(block, "text");
      if (!streamedTextThisTurn_ && text) yieldLocked(ACPEvent{ACPEvent::TextDelta{*text}});
    }
  }
}

void ClaudeCodeClient::handleUserLocked(const json::object& message) {
  const json::object* body = json::objectAt(message, "message");
  const json::array* content = body ? json::objectListAt(*body, "content") : nullptr;
  if (!content) return;
  for (const json::value& element : *content) {
    const json::object& block = element.get_object();
    if (json::stringAt(block, "type") != "tool_result") continue;
    const auto id = json::stringAt(block, "tool_use_id");
    if (!id) continue;
    auto found = toolRecords_.find(*id);
    if (found == toolRecords_.end()) continue;
    found->second.status = json::boolAt(block, "is_error") == true ? "failed" : "complete";
    yieldLocked(ACPEvent{ACPEvent::ToolUpsert{found->second}});
  }
}

void ClaudeCodeClient::handleResultLocked(const json::object& message) {
  std::string stopReason = json::stringAt(message, "stop_reason")
                               .value_or(json::boolAt(message, "is_error") == true ? "error" : "end_turn");
  ACPUsageSnapshot usage;
  usage.kind = ACPUsageSnapshot::Kind::turn;
  if (const json::object* counts = json::objectAt(message, "usage")) {
    usage.inputTokens = integralAt(*counts, "input_tokens");
    usage.outputTokens = integralAt(*counts, "output_tokens");
    usage.cachedReadTokens = integralAt(*counts, "cache_read_input_tokens");
  }
  usage.usedTokens = usage.totalTokens = usage.inputTokens + usage.cachedReadTokens + usage.outputTokens;
  if (!activeTurnContinuation_) return;
  auto turn = std::move(activeTurnContinuation_);
  activeTurnContinuation_.reset();
  turn->set_value({std::move(stopReason), usage});
}

}  // namespace velinto::agents
