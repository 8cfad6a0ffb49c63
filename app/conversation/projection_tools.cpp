// ConversationProjection: tool frames, live tool rows, their adoption by the committed
// assistant entry, settlement when the session goes idle, and ledger observations.
#include <chrono>

#include "app/conversation/content_extraction.hpp"
#include "app/conversation/json_access.hpp"
#include "app/conversation/projection.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

namespace {
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ConversationItem toolItem(const std::string& id, ToolCall call) {
  ConversationItem item;
  item.id = id;
  item.role = std::move(call);
  return item;
}
}  // namespace

std::optional<std::size_t> ConversationProjection::liveToolIndex(const std::string& id) const {
  for (std::size_t i = live.size(); i-- > 0;)
    if (live[i].tool && live[i].tool->id == id) return i;
  return std::nullopt;
}

std::optional<ChildWorkerSummary> ConversationProjection::enrichmentWorkerFor(const std::string& callId) const {
  for (const auto& [key, worker] : enrichment.workersByKey)
    if (worker.parentToolCallID == callId) return worker;
  return std::nullopt;
}

void ConversationProjection::recordToolObservation(const std::string& id, const ToolCall& call) {
  if (phase.kind != Phase::Kind::live) return;
  PendingToolObservation o;
  o.callID = id;
  o.toolName = call.name;
  o.arguments = call.arguments;
  o.phase = call.phase;
  if (call.phase == ToolPhase::unknown && call.result) o.phase = call.isError ? ToolPhase::failed : ToolPhase::succeeded;
  o.startedAtMs = call.startedAtMs;
  o.durationMs = call.durationMs;
  o.parentToolCallID = call.parentToolCallId;
  pendingToolObservations[id] = std::move(o);
}

void ConversationProjection::updateTool(const std::string& id, ToolCall::Update update, bool recordObservation) {
  update.worker = enrichmentWorkerFor(id);
  if (auto index = liveToolIndex(id); index && live[*index].tool->toolCall()) {
    ConversationItem& item = *live[*index].tool;
    ToolCall merged = item.toolCall()->merged(update);
    ConversationItem replacement = toolItem(id, merged);
    replacement.timestamp = item.timestamp;
    replacement.timestampMs = item.timestampMs;
    item = std::move(replacement);
    if (recordObservation) recordToolObservation(id, merged);
    return;
  }
  if (store.hasTool(id)) {
    withStore([&](Store& s) { s.upsertTool(id, update); });
    if (recordObservation)
      if (auto call = store.toolCall(id)) recordToolObservation(id, *call);
    return;
  }
  ToolCall call = ToolCall::empty().merged(update);
  live.push_back(Live{std::nullopt, toolItem(id, call)});
  if (recordObservation) recordToolObservation(id, call);
}

Outcome ConversationProjection::receiveTool(const std::string& type, const kc::Json& frame) {
  const std::string* id = json::nonEmptyStr(&frame, "toolCallId");
  if (!id) return Outcome::ignored(type + " has no toolCallId");
  const kc::Json* result = json::obj(&frame, "result");
  const kc::Json* details = json::obj(&frame, "details");
  if (!details) details = json::obj(result, "details");
  auto lookupParent = [&](const std::string* given) -> std::optional<std::string> {
    if (given) return *given;
    if (auto it = enrichment.nestedParentByCallID.find(*id); it != enrichment.nestedParentByCallID.end()) return it->second;
    return std::nullopt;
  };
  ToolCall::Update u;
  u.name = json::optStr(&frame, "toolName");
  const bool seenThisRun = !activeRunToolIds.insert(*id).second;

  if (type == "tool_start") {
    const kc::Json* time = json::firstPresent(&frame, {"startedAtMs", "startedAt", "timestamp", "at"});
    u.startedAtMs = epochMs(time).value_or(nowMs());
    u.phase = ToolPhase::running;
    u.arguments = argumentsText(frame.find("args"));
    u.parentToolCallId = lookupParent(json::firstStr(&frame, {"parentToolCallId", "parentCallId", "parent_call_id"}));
    updateTool(*id, std::move(u), true);
    return Outcome::applied(false);
  }
  if (type == "tool_update") {
    u.phase = ToolPhase::running;
    const kc::Json* partial = frame.find("partialResult");
    u.result = toolResultText(partial);
    u.content = toolResultContent(partial);
    u.parentToolCallId = lookupParent(json::firstStr(&frame, {"parentToolCallId", "parentCallId"}));
    updateTool(*id, std::move(u), !seenThisRun);
    return Outcome::applied(false);
  }
  // tool_end
  auto firstTrue = [&](std::string_view a, std::string_view b) {
    for (const kc::Json* o : {&frame, result, details})
      if (json::isTrue(o, a) || json::isTrue(o, b)) return true;
    return false;
  };
  const bool interrupted = firstTrue("interrupted", "cancelled");
  std::optional<bool> isError = json::optBool(&frame, "isError");
  if (!isError) isError = json::optBool(result, "isError");
  u.phase = interrupted ? ToolPhase::interrupted : isError.value_or(false) ? ToolPhase::failed : ToolPhase::succeeded;
  const kc::Json* resultValue = frame.find("result");
  u.result = toolResultText(resultValue);
  u.content = toolResultContent(resultValue);
  u.isError = interrupted ? std::optional<bool>(false) : isError;
  const kc::Json* duration = nullptr;
  for (const kc::Json* o : {&frame, result, details})
    if (!duration) duration = json::firstPresent(o, {"durationMs", "elapsedMs"});
  u.durationMs = nonNegativeInt64(duration);
  const kc::Json* start = nullptr;
  for (const kc::Json* o : {&frame, result, details})
    if (!start) start = json::member(o, "startedAtMs");
  u.startedAtMs = epochMs(start);
  const std::string* parent = json::firstStr(&frame, {"parentToolCallId", "parentCallId"});
  if (!parent) parent = json::str(result, "parentToolCallId");
  if (!parent) parent = json::str(details, "parentToolCallId");
  u.parentToolCallId = lookupParent(parent);
  const kc::Json* usage = nullptr;
  for (const kc::Json* o : {&frame, result, details})
    if (!usage) usage = json::firstPresent(o, {"usage", "providerUsage"});
  u.usage = UsageValue::decode(usage);
  u.explicitInterrupted = interrupted;
  updateTool(*id, std::move(u), true);
  return Outcome::applied(false);
}

void ConversationProjection::adoptLiveTools(const kc::Json& entry) {
  const std::string* entryId = json::str(&entry, "id");
  const kc::Json* message = json::obj(&entry, "message");
  const std::string* role = json::str(message, "role");
  if (!entryId || !role || *role != "assistant") return;
  auto calls = toolCalls(message);
  if (calls.empty()) return;
  std::unordered_map<std::string, ToolCall> liveCalls;
  for (const auto& l : live)
    if (l.tool && l.tool->toolCall()) liveCalls[l.tool->id] = *l.tool->toolCall();
  std::vector<std::pair<std::string, ToolCall>> mapped;
  mapped.reserve(calls.size());
  for (const auto& c : calls) {
    ToolCall::Update u;
    if (!c.name.empty()) u.name = c.name;
    if (!c.arguments.empty()) u.arguments = c.arguments;
    if (c.parentId) {
      u.parentToolCallId = c.parentId;
    } else if (auto it = enrichment.nestedParentByCallID.find(c.id); it != enrichment.nestedParentByCallID.end()) {
      u.parentToolCallId = it->second;
    }
    u.worker = enrichmentWorkerFor(c.id);
    u.phase = ToolPhase::requested;
    auto found = liveCalls.find(c.id);
    const ToolCall& base = found == liveCalls.end() ? ToolCall::empty() : found->second;
    mapped.emplace_back(c.id, base.merged(u));
  }
  if (phase.kind == Phase::Kind::live && busy)
    for (const auto& [id, call] : mapped) activeRunToolIds.insert(id);
  withStore([&](Store& s) { s.adoptTools(mapped, *entryId); });
  if (phase.kind == Phase::Kind::live) {
    const Store& current = pending ? *pending : store;
    for (const auto& [id, call] : mapped) {
      settledOverlayTools.erase(id);
      if (!liveCalls.count(id)) continue;
      if (auto adopted = current.toolCall(id)) recordToolObservation(id, *adopted);
    }
  }
  std::unordered_set<std::string> adoptedIds;
  for (const auto& [id, call] : mapped) adoptedIds.insert(id);
  std::erase_if(live, [&](const Live& l) { return l.tool && adoptedIds.count(l.tool->id); });
}

void ConversationProjection::settleActiveRunToolsOnIdle() {
  std::optional<std::string> anchor;
  if (!store.rows.empty()) anchor = store.rows.back().id;
  for (const auto& id : activeRunToolIds) {
    auto call = store.toolCall(id);
    if (!call || call->finished()) continue;
    ToolCall::Update u;
    u.phase = ToolPhase::interrupted;
    if (auto it = store.nestedParentsByCallId.find(id); it != store.nestedParentsByCallId.end()) u.parentToolCallId = it->second;
    u.worker = store.workerForCall(id);
    store.write(toolItem(id, call->merged(u)), id);
    if (auto settled = store.toolCall(id)) recordToolObservation(id, *settled);
  }
  for (const auto& l : live) {
    if (!l.tool || !l.tool->toolCall()) continue;
    const ToolCall& liveCall = *l.tool->toolCall();
    ToolCall settled = liveCall;
    if (!liveCall.finished()) {
      ToolCall::Update u;
      u.phase = ToolPhase::interrupted;
      settled = liveCall.merged(u);
      recordToolObservation(l.tool->id, settled);
    }
    settledOverlayTools[l.tool->id] = SettledOverlay{anchor, settled};
    ToolCall base = store.toolCall(l.tool->id).value_or(ToolCall::empty());
    ConversationItem row = toolItem(l.tool->id, base.merged(settled));
    row.timestamp = l.tool->timestamp;
    row.timestampMs = l.tool->timestampMs;
    store.write(std::move(row), l.tool->id);
  }
  live.clear();
  activeRunToolIds.clear();
  store.earliestMutatedIndex = SIZE_MAX;
  store.didMutateExistingRow = false;
  displayDirty = true;
  forceFullRegroup = true;
}

}  // namespace velinto::conversation
