// ACPClient: merging tool-call updates into records, and the work they declare.
#include "app/agents/acp_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

ACPToolRecord ACPClient::upsertToolRecordLocked(const json::object& update) {
  const std::string id = json::stringAt(update, "toolCallId").value_or(text::newUUID());
  ACPToolRecord record;
  if (auto cached = toolCache_.find(id); cached != toolCache_.end()) {
    record = cached->second;
  } else {
    record.toolCallId = id;
    record.title = "Tool";
    record.kind = "other";
    record.status = "in_progress";
  }
  if (auto v = json::nonEmptyStringAt(update, "name")) record.name = *v;
  if (auto v = json::nonEmptyStringAt(update, "title")) record.title = *v;
  if (auto v = json::nonEmptyStringAt(update, "kind")) record.kind = *v;
  if (auto v = json::nonEmptyStringAt(update, "status")) record.status = *v;

  const json::value* input = nullptr;
  if (auto it = update.find("rawInput"); it != update.end()) input = &it->value();
  else if (auto it2 = update.find("args"); it2 != update.end()) input = &it2->value();
  if (input) {
    std::string summary = json::compactJSONSummary(*input, 360);
    if (!summary.empty()) record.inputSummary = std::move(summary);
  }
  if (auto it = update.find("rawOutput"); it != update.end()) {
    std::string summary = json::compactJSONSummary(it->value(), 600);
    if (!summary.empty()) record.outputSummary = std::move(summary);
  }
  if (const json::array* locations = json::objectListAt(update, "locations")) {
    std::vector<std::string> paths;
    for (const json::value& location : *locations)
      if (auto path = json::stringAt(location.get_object(), "path")) paths.push_back(*path);
    if (!paths.empty()) record.locations = std::move(paths);
  }
  if (const json::array* content = json::objectListAt(update, "content")) {
    std::vector<ACPToolDiff> diffs;
    std::vector<std::string> texts;
    for (size_t position = 0; position < content->size(); ++position) {
      const json::object& item = (*content)[position].get_object();
      const auto type = json::stringAt(item, "type");
      const auto path = json::stringAt(item, "path");
      if (type == "diff" && path) {
        diffs.push_back({id + "-diff-" + std::to_string(position) + "-" + *path, *path,
                         json::stringAt(item, "oldText").value_or(""),
                         json::stringAt(item, "newText").value_or("")});
        continue;
      }
      std::optional<std::string> text;
      if (type == "content")
        if (const json::object* inner = json::objectAt(item, "content"))
          text = json::nonEmptyStringAt(*inner, "text");
      if (!text) text = json::nonEmptyStringAt(item, "text");
      if (text) texts.push_back(*text);
    }
    if (!diffs.empty()) record.diffs = std::move(diffs);
    if (!texts.empty() && record.outputSummary.empty())
      record.outputSummary = text::prefixCharacters(text::joined(texts, "\n"), 800);
  }
  toolCache_[id] = record;
  return record;
}

void ACPClient::extractWorkSignalsLocked(const json::object& update, const ACPToolRecord& record) {
  std::string name = text::lowercased(record.name);
  const std::string title = text::lowercased(record.title);
  static const json::object kEmpty;
  const json::object* input = json::objectAt(update, "rawInput");
  if (!input) input = json::objectAt(update, "args");
  if (!input) input = &kEmpty;

  if (name == "update_steps" || text::contains(title, "update_steps")) {
    const json::array* steps = json::objectListAt(*input, "steps");
    if (!steps || steps->empty()) return;
    auto parsed = parsePlanEntries(*steps);
    if (!parsed.empty()) yieldLocked(ACPEvent{ACPEvent::PlanUpdated{std::move(parsed)}});
    return;
  }
  if (name == "invoke_subagent" || text::contains(title, "invoke_subagent")) {
    ACPSubagentRecord subagent;
    subagent.id = record.toolCallId;
    subagent.role = json::firstStringAt(*input, {"Role", "role"}).value_or("Subagent");
    subagent.typeName = json::firstStringAt(*input, {"TypeName", "typeName"}).value_or("worker");
    subagent.status = record.status;
    subagent.summary = text::prefixCharacters(json::firstStringAt(*input, {"Prompt", "prompt"}).value_or(""), 140);
    yieldLocked(ACPEvent{ACPEvent::SubagentUpdated{std::move(subagent)}});
    return;
  }
  if (name == "call_mcp_tool") {
    if (auto tool = json::firstStringAt(*input, {"ToolName", "toolName"})) {
      name = text::lowercased(*tool);
      const json::object* arguments = json::objectAt(*input, "Arguments");
      if (!arguments) arguments = json::objectAt(*input, "arguments");
      input = arguments ? arguments : &kEmpty;
    }
  }
  if (text::endsWith(name, "create_goal") || text::endsWith(name, "update_goal")) {
    auto goalTitle = json::firstStringAt(*input, {"title", "summary"});
    auto status = json::stringAt(*input, "status");
    if (goalTitle || status) yieldLocked(ACPEvent{ACPEvent::WorkGoalUpdated{goalTitle, status}});
    return;
  }
  if (text::endsWith(name, "todo_update")) {
    const std::string id = json::firstStringAt(*input, {"id", "todo_id"}).value_or(record.toolCallId);
    const std::string todoTitle = json::firstStringAt(*input, {"title", "text"}).value_or("");
    const std::string status = json::firstStringAt(*input, {"status", "action"}).value_or("open");
    if (!todoTitle.empty() || !id.empty())
      yieldLocked(ACPEvent{ACPEvent::WorkTodoUpdated{
          {id, todoTitle.empty() ? id : todoTitle, status, json::stringAt(*input, "lane")}}});
  }
}

}  // namespace velinto::agents
