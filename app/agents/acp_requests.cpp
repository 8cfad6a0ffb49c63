// ACPClient: the agent's questions (permission, forms) and their answers; every other
// agent request is refused.
#include <algorithm>

#include "app/agents/acp_client_impl.hpp"
#include "app/agents/agent_errors.hpp"

namespace velinto::agents {

ACPPermissionRequest ACPClient::parsePermissionRequest(int64_t id, const json::object& params) {
  static const json::object kEmpty;
  const json::object* toolCall = json::objectAt(params, "toolCall");
  if (!toolCall) toolCall = &kEmpty;
  ACPPermissionRequest request;
  request.requestID = id;
  request.title = json::stringAt(*toolCall, "title")
                      .value_or(json::stringAt(params, "title").value_or("External agent requests permission"));
  request.kind = json::stringAt(*toolCall, "kind").value_or("other");
  request.toolCallId = json::stringAt(*toolCall, "toolCallId");
  if (auto it = toolCall->find("rawInput"); it != toolCall->end())
    request.detail = json::compactJSONSummary(it->value(), 280);
  else if (auto it2 = toolCall->find("locations"); it2 != toolCall->end())
    request.detail = json::compactJSONSummary(it2->value(), 280);
  if (const json::array* options = json::objectListAt(params, "options")) {
    for (const json::value& entry : *options) {
      const json::object& o = entry.get_object();
      auto optionId = json::nonEmptyStringAt(o, "optionId");
      if (!optionId) continue;
      request.options.push_back(
          {*optionId, json::stringAt(o, "name").value_or(*optionId), json::stringAt(o, "kind").value_or("")});
    }
  }
  return request;
}

ACPElicitationRequest ACPClient::parseElicitationRequest(int64_t id, const json::object& params) {
  static const json::object kEmpty;
  ACPElicitationRequest request;
  request.requestID = id;
  request.message = json::stringAt(params, "message").value_or("The agent needs your input.");
  const json::object* schema = json::objectAt(params, "requestedSchema");
  if (!schema) schema = &kEmpty;
  request.title = json::stringAt(params, "title")
                      .value_or(json::stringAt(*schema, "title").value_or("Input Requested"));
  const auto required = json::stringListAt(*schema, "required").value_or(std::vector<std::string>{});
  const json::object* properties = json::objectAt(*schema, "properties");
  bool allObjects = properties != nullptr;
  if (properties)
    for (const auto& member : *properties)
      if (!member.value().is_object()) allObjects = false;
  if (allObjects) {
    for (const auto& member : *properties) {
      const json::object& property = member.value().get_object();
      ACPElicitationField field;
      field.key = std::string(member.key());
      field.label = json::stringAt(property, "title").value_or(field.key);
      field.description = json::stringAt(property, "description").value_or("");
      field.enumOptions = json::stringListAt(property, "enum").value_or(std::vector<std::string>{});
      if (auto def = json::stringAt(property, "default")) field.defaultValue = *def;
      else if (!field.enumOptions.empty()) field.defaultValue = field.enumOptions.front();
      field.required = std::find(required.begin(), required.end(), field.key) != required.end();
      request.fields.push_back(std::move(field));
    }
    std::sort(request.fields.begin(), request.fields.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
  }
  return request;
}

void ACPClient::handleAgentRequestLocked(const std::string& method, int64_t id,
                                         const json::object& params) {
  if (method == "session/request_permission") {
    yieldLocked(ACPEvent{ACPEvent::PermissionRequest{parsePermissionRequest(id, params)}});
    return;
  }
  if (method == "elicitation/create") {
    yieldLocked(ACPEvent{ACPEvent::ElicitationRequest{parseElicitationRequest(id, params)}});
    return;
  }
  queueWriteLocked(json::compact(json::object{
      {"jsonrpc", "2.0"},
      {"id", id},
      {"error", json::object{{"code", -32601}, {"message", "Method not supported by Velinto ACP client"}}}}));
}

void ACPClient::replyPermission(int64_t requestID, const std::optional<std::string>& optionID) {
  json::object outcome = optionID ? json::object{{"outcome", "selected"}, {"optionId", *optionID}}
                                  : json::object{{"outcome", "cancelled"}};
  // A lost answer would leave the agent waiting forever, so a failed write is reported.
  writeJSON({{"jsonrpc", "2.0"}, {"id", requestID}, {"result", json::object{{"outcome", std::move(outcome)}}}});
}

void ACPClient::replyElicitation(int64_t requestID, bool accepted,
                                 const std::map<std::string, std::string>& content) {
  json::object result;
  if (accepted) {
    json::object values;
    for (const auto& [key, value] : content) values[key] = value;
    result = {{"action", "accept"}, {"content", std::move(values)}};
  } else {
    result = {{"action", "decline"}};
  }
  writeJSON({{"jsonrpc", "2.0"}, {"id", requestID}, {"result", std::move(result)}});
}

}  // namespace velinto::agents
