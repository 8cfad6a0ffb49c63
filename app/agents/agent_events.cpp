#include "app/agents/agent_events.hpp"

#include <boost/json.hpp>

#include "app/agents/json_read.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

bool ACPToolRecord::isCompleted() const {
  const std::string s = text::lowercased(status);
  return s == "completed" || s == "failed" || s == "cancelled" || s == "canceled" || s == "denied";
}

std::string rawValue(ACPPlanStepStatus status) {
  switch (status) {
    case ACPPlanStepStatus::pending: return "pending";
    case ACPPlanStepStatus::inProgress: return "in_progress";
    case ACPPlanStepStatus::completed: return "completed";
    case ACPPlanStepStatus::skipped: return "skipped";
    case ACPPlanStepStatus::failed: return "failed";
  }
  return "pending";
}

std::optional<ACPPlanStepStatus> planStepStatusFromRawValue(std::string_view raw) {
  for (auto s : {ACPPlanStepStatus::pending, ACPPlanStepStatus::inProgress,
                 ACPPlanStepStatus::completed, ACPPlanStepStatus::skipped,
                 ACPPlanStepStatus::failed})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

ACPPlanStepStatus rawACPStatus(std::string_view raw) {
  const std::string s = text::lowercased(text::trimmed(raw));
  if (s == "completed" || s == "done") return ACPPlanStepStatus::completed;
  if (s == "in_progress" || s == "inprogress" || s == "running" || s == "active")
    return ACPPlanStepStatus::inProgress;
  if (s == "skipped" || s == "cancelled" || s == "canceled") return ACPPlanStepStatus::skipped;
  if (s == "failed" || s == "error") return ACPPlanStepStatus::failed;
  return ACPPlanStepStatus::pending;
}

bool ACPPermissionOption::isDestructiveOrReject() const {
  const std::string all = text::lowercased(kind + " " + optionId + " " + name);
  return text::contains(all, "reject") || text::contains(all, "deny") ||
         text::contains(all, "cancel");
}

ACPImageAttachment makeImageAttachment(std::string fileName, std::string mimeType,
                                       std::string base64Data) {
  return {text::newUUID(), std::move(fileName), std::move(mimeType), std::move(base64Data)};
}

std::string ACPMCPServerConfig::jsonDictionary() const {
  boost::json::array headerList;
  for (const auto& header : headers)
    headerList.push_back(boost::json::object{{"name", header.name}, {"value", header.value}});
  return json::compact(boost::json::object{
      {"type", type}, {"name", name}, {"url", url}, {"headers", std::move(headerList)}});
}

std::string_view ACPEvent::caseName() const {
  static constexpr std::string_view kNames[] = {
      "initialized",       "sessionReady",       "textDelta",
      "userHistoryChunk",  "thoughtDelta",       "toolUpsert",
      "planUpdated",       "workGoalUpdated",    "workTodoUpdated",
      "subagentUpdated",   "modeChanged",        "configOptionsUpdated",
      "commandsUpdated",   "titleUpdated",       "usageUpdated",
      "permissionRequest", "elicitationRequest", "authenticationRequired",
      "closed"};
  return kNames[payload.index()];
}

namespace {
std::string quoted(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "nil"; }

std::string_view usageKindName(ACPUsageSnapshot::Kind kind) {
  switch (kind) {
    case ACPUsageSnapshot::Kind::context: return "context";
    case ACPUsageSnapshot::Kind::call: return "call";
    case ACPUsageSnapshot::Kind::turn: return "turn";
    case ACPUsageSnapshot::Kind::threadTotals: return "threadTotals";
  }
  return "";
}

struct Describer {
  std::string operator()(const ACPEvent::Initialized& e) const {
    return "initialized(" + e.snapshot.agentInfo.name + ")";
  }
  std::string operator()(const ACPEvent::SessionReady& e) const {
    return "sessionReady(" + e.snapshot.sessionId + ")";
  }
  std::string operator()(const ACPEvent::TextDelta& e) const { return "textDelta(" + e.text + ")"; }
  std::string operator()(const ACPEvent::UserHistoryChunk& e) const {
    return "userHistoryChunk(" + e.text + ")";
  }
  std::string operator()(const ACPEvent::ThoughtDelta& e) const {
    return "thoughtDelta(" + e.text + ")";
  }
  std::string operator()(const ACPEvent::ToolUpsert& e) const {
    return "toolUpsert(" + e.record.toolCallId + " " + e.record.name + " " + e.record.status + ")";
  }
  std::string operator()(const ACPEvent::PlanUpdated& e) const {
    std::string out = "planUpdated(";
    for (size_t i = 0; i < e.steps.size(); ++i)
      out += (i ? "," : "") + e.steps[i].title + ":" + rawValue(e.steps[i].status);
    return out + ")";
  }
  std::string operator()(const ACPEvent::WorkGoalUpdated& e) const {
    return "workGoalUpdated(" + quoted(e.title) + "," + quoted(e.status) + ")";
  }
  std::string operator()(const ACPEvent::WorkTodoUpdated& e) const {
    return "workTodoUpdated(" + e.todo.id + ":" + e.todo.title + ":" + e.todo.status + ")";
  }
  std::string operator()(const ACPEvent::SubagentUpdated& e) const {
    return "subagentUpdated(" + e.subagent.id + ":" + e.subagent.status + ")";
  }
  std::string operator()(const ACPEvent::ModeChanged& e) const {
    return "modeChanged(" + e.modeId + ")";
  }
  std::string operator()(const ACPEvent::ConfigOptionsUpdated& e) const {
    return "configOptionsUpdated(" + std::to_string(e.options.size()) + ")";
  }
  std::string operator()(const ACPEvent::CommandsUpdated& e) const {
    return "commandsUpdated(" + std::to_string(e.commands.size()) + ")";
  }
  std::string operator()(const ACPEvent::TitleUpdated& e) const {
    return "titleUpdated(" + e.title + ")";
  }
  std::string operator()(const ACPEvent::UsageUpdated& e) const {
    return "usageUpdated(" + std::string(usageKindName(e.usage.kind)) + ")";
  }
  std::string operator()(const ACPEvent::PermissionRequest& e) const {
    return "permissionRequest(" + std::to_string(e.request.requestID) + " " + e.request.title + ")";
  }
  std::string operator()(const ACPEvent::ElicitationRequest& e) const {
    return "elicitationRequest(" + std::to_string(e.request.requestID) + " " + e.request.title + ")";
  }
  std::string operator()(const ACPEvent::AuthenticationRequired& e) const {
    return "authenticationRequired(" + e.message + ")";
  }
  std::string operator()(const ACPEvent::Closed& e) const { return "closed(" + quoted(e.reason) + ")"; }
};
}  // namespace

std::string describe(const ACPEvent& event) { return std::visit(Describer{}, event.payload); }

}  // namespace velinto::agents
