// ClaudeCodeClient: tool-permission questions asked over stdio, and their answers.
#include "app/agents/agent_errors.hpp"
#include "app/agents/claude_code_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

namespace {
std::string kindForTool(const std::string& toolName) {
  if (toolName == "Bash") return "execute";
  if (toolName == "Edit" || toolName == "Write" || toolName == "MultiEdit" || toolName == "NotebookEdit")
    return "edit";
  return "other";
}
}  // namespace

void ClaudeCodeClient::requestPermissionLocked(const json::object& message) {
  const auto requestID = json::stringAt(message, "request_id");
  const json::object* request = json::objectAt(message, "request");
  if (!requestID || !request) return;

  const json::object* inputObject = json::objectAt(*request, "input");
  json::object input = inputObject ? *inputObject : json::object{};
  const std::string label =
      json::firstStringAt(*request, {"display_name", "tool_name"}).value_or("Tool");
  std::vector<json::object> rules;
  if (const json::array* suggestions = json::objectListAt(*request, "permission_suggestions"))
    for (const json::value& suggestion : *suggestions)
      if (json::stringAt(suggestion.get_object(), "type") == "addRules")
        rules.push_back(suggestion.get_object());

  const int64_t localID = nextPermissionID_++;
  pendingPermissions_[localID] = {*requestID, input, std::move(rules)};

  const std::string toolName = json::stringAt(*request, "tool_name").value_or("");
  std::string detail;
  if (auto command = json::stringAt(input, "command")) detail = *command;
  else if (auto path = json::stringAt(input, "file_path")) detail = *path;
  else if (auto description = json::stringAt(*request, "description")) detail = *description;
  else detail = text::prefixBytesLossy(json::sortedCompact(input), 400);

  if (!hasStreamLocked()) return;
  ACPPermissionRequest event;
  event.requestID = localID;
  event.toolCallId = json::stringAt(*request, "tool_use_id");
  event.title = json::stringAt(*request, "description").value_or(label);
  event.kind = kindForTool(toolName);
  event.detail = std::move(detail);
  event.options = approvalOptions();
  yieldLocked(ACPEvent{ACPEvent::PermissionRequest{std::move(event)}});
}

void ClaudeCodeClient::replyPermission(int64_t requestID, const std::optional<std::string>& optionID) {
  PendingPermission pending;
  {
    std::lock_guard lock(mu_);
    auto found = pendingPermissions_.find(requestID);
    if (found == pendingPermissions_.end()) return;
    pending = std::move(found->second);
    pendingPermissions_.erase(found);
  }
  json::object decision;
  if (optionID == "allow_once") {
    decision = {{"behavior", "allow"}, {"updatedInput", pending.input}};
  } else if (optionID == "allow_always") {
    json::array permissions;
    for (auto rule : pending.rules) {
      rule["destination"] = "session";
      permissions.push_back(std::move(rule));
    }
    decision = {{"behavior", "allow"}, {"updatedInput", pending.input}, {"updatedPermissions", std::move(permissions)}};
  } else {
    decision = {{"behavior", "deny"}, {"message", "The user declined this tool call."}};
  }
  // Claude Code waits for this answer, so a write that fails is reported to the caller.
  sendJSON({{"type", "control_response"},
            {"response", json::object{{"subtype", "success"}, {"request_id", pending.requestID},
                                      {"response", std::move(decision)}}}});
}

}  // namespace velinto::agents
