// CodexAppServerClient: responses, approval requests and notifications from Codex.
#include "app/agents/codex_app_server_client_impl.hpp"
#include "app/agents/text_util.hpp"

namespace velinto::agents {

namespace {
int64_t countAt(const json::object* o, std::string_view key) {
  return o ? json::truncatedIntAt(*o, key) : 0;
}
}  // namespace

void CodexAppServerClient::handleLineLocked(std::string_view line) {
  auto parsed = json::parseObject(line);
  if (!parsed) return;
  const json::object& message = *parsed;
  const auto methodIt = message.find("method");
  const auto idIt = message.find("id");

  if (methodIt == message.end()) {
    const auto id = idIt != message.end() ? json::asInt(idIt->value()) : std::nullopt;
    if (!id) return;
    Waiter waiter = takeWaiterLocked(*id);
    if (!waiter) return;
    if (const json::object* error = json::objectAt(message, "error")) {
      waiter->set_exception(std::make_exception_ptr(HarnessSecurityError::rpcFailed(
          json::stringAt(*error, "message").value_or("Codex RPC error"))));
    } else {
      const json::object* result = json::objectAt(message, "result");
      waiter->set_value(result ? *result : json::object{});
    }
    return;
  }
  if (!methodIt->value().is_string()) return;
  const std::string method(methodIt->value().get_string());
  static const json::object kEmpty;
  const json::object* paramsPtr = json::objectAt(message, "params");
  const json::object& params = paramsPtr ? *paramsPtr : kEmpty;

  if (idIt != message.end()) {
    if (text::contains(method, "requestApproval")) handleApprovalRequestLocked(method, idIt->value(), params);
    return;
  }
  handleNotificationLocked(method, params);
}

void CodexAppServerClient::handleApprovalRequestLocked(const std::string& method, const json::value& id,
                                                       const json::object& params) {
  const int64_t approval = nextApprovalID_++;
  pendingApprovals_[approval] = id;
  const bool fileChange = text::contains(method, "fileChange");
  ACPPermissionRequest request;
  request.requestID = approval;
  request.toolCallId = json::stringAt(params, "itemId");
  request.title = json::firstStringAt(params, {"command", "reason"})
                      .value_or(fileChange ? "Approve file changes" : "Approve command execution");
  request.kind = fileChange ? "edit" : "execute";
  request.detail = json::stringAt(params, "cwd").value_or("");
  request.options = approvalOptions();
  yieldLocked(ACPEvent{ACPEvent::PermissionRequest{std::move(request)}});
}

void CodexAppServerClient::replyPermission(int64_t requestID, const std::optional<std::string>& optionID) {
  json::value id;
  {
    std::lock_guard lock(mu_);
    auto found = pendingApprovals_.find(requestID);
    if (found == pendingApprovals_.end()) return;
    id = found->second;
    pendingApprovals_.erase(found);
  }
  const char* decision = optionID == "allow_always" ? "acceptForSession"
                         : optionID == "allow_once" ? "accept"
                                                    : "decline";
  // Codex keeps waiting for this answer, so a write that fails is reported to the caller.
  writeJSON({{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object{{"decision", decision}}}});
}

void CodexAppServerClient::endTurnLocked(const std::string& stopReason) {
  if (!activeTurnContinuation_) return;
  auto turn = std::move(activeTurnContinuation_);
  activeTurnContinuation_.reset();
  turn->set_value({stopReason, std::nullopt});
}

void CodexAppServerClient::handleNotificationLocked(const std::string& method, const json::object& params) {
  if (method == "turn/started") {
    if (const json::object* turn = json::objectAt(params, "turn"))
      if (auto id = json::stringAt(*turn, "id")) activeTurnID_ = *id;
  } else if (method == "item/agentMessage/delta") {
    if (auto delta = json::nonEmptyStringAt(params, "delta")) yieldLocked(ACPEvent{ACPEvent::TextDelta{*delta}});
  } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    if (auto delta = json::nonEmptyStringAt(params, "delta")) yieldLocked(ACPEvent{ACPEvent::ThoughtDelta{*delta}});
  } else if (method == "item/started" || method == "item/completed") {
    const json::object* item = json::objectAt(params, "item");
    const auto type = item ? json::stringAt(*item, "type") : std::nullopt;
    if (!type || *type == "userMessage" || *type == "agentMessage" || *type == "reasoning") return;
    ACPToolRecord record;
    record.toolCallId = json::stringAt(*item, "id").value_or(text::newUUID());
    record.name = record.kind = *type;
    record.title = json::firstStringAt(*item, {"command", "tool", "name"}).value_or(*type);
    record.status = method == "item/started" ? "in_progress"
                                             : json::stringAt(*item, "status").value_or("completed");
    toolRecords_[record.toolCallId] = record;
    yieldLocked(ACPEvent{ACPEvent::ToolUpsert{std::move(record)}});
  } else if (method == "thread/tokenUsage/updated") {
    const json::object* usage = json::objectAt(params, "tokenUsage");
    const json::object* total = usage ? json::objectAt(*usage, "total") : nullptr;
    if (!total) return;
    const json::object* last = json::objectAt(*usage, "last");
    ACPUsageSnapshot snapshot;
    snapshot.kind = ACPUsageSnapshot::Kind::threadTotals;
    snapshot.usedTokens = countAt(last, "inputTokens") + countAt(last, "outputTokens");
    snapshot.contextSize = json::truncatedIntAt(*usage, "modelContextWindow");
    snapshot.inputTokens = countAt(total, "inputTokens");
    snapshot.outputTokens = countAt(total, "outputTokens");
    snapshot.cachedReadTokens = countAt(total, "cachedInputTokens");
    snapshot.thoughtTokens = countAt(total, "reasoningOutputTokens");
    snapshot.totalTokens = countAt(total, "totalTokens");
    snapshot.cacheWriteTokens = countAt(total, "cacheWriteInputTokens");
    snapshot.lastInputTokens = countAt(last, "inputTokens");
    snapshot.lastOutputTokens = countAt(last, "outputTokens");
    yieldLocked(ACPEvent{ACPEvent::UsageUpdated{snapshot}});
  } else if (method == "turn/completed") {
    activeTurnID_.reset();
    const json::object* turn = json::objectAt(params, "turn");
    endTurnLocked(turn ? json::stringAt(*turn, "status").value_or("completed") : "completed");
  } else if (method == "thread/status/changed") {
    const json::object* status = json::objectAt(params, "status");
    if (status && json::stringAt(*status, "type") == "idle" && activeTurnContinuation_) {
      activeTurnID_.reset();
      endTurnLocked("end_turn");
    }
  }
}

}  // namespace velinto::agents
