// Store: tool rows, subagent workers, earlier-history pages and journal enrichment.
#include <algorithm>

#include "app/conversation/content_extraction.hpp"
#include "app/conversation/feed_texts.hpp"
#include "app/conversation/json_access.hpp"
#include "app/conversation/store.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

namespace {
ConversationItem toolRow(const std::string& id, ToolCall call) {
  ConversationItem row;
  row.id = id;
  row.role = std::move(call);
  return row;
}

// A call rebuilt with a new parent or worker keeps its fields, normalised.
void normalise(ToolCall& call) {
  if (call.durationMs && *call.durationMs < 0) call.durationMs = 0;
  if (call.phase == ToolPhase::interrupted) call.isError = false;
  if (call.parentToolCallId) {
    std::string t = trimmed(*call.parentToolCallId);
    call.parentToolCallId = t.empty() ? std::nullopt : std::optional<std::string>(t);
  }
}
}  // namespace

std::optional<ChildWorkerSummary> Store::workerForCall(const std::string& callId) const {
  for (const auto& [key, worker] : workersByKey)
    if (worker.parentToolCallID == callId) return worker;
  return std::nullopt;
}

void Store::upsertTool(const std::string& id, ToolCall::Update update) {
  if (!update.parentToolCallId)
    if (auto it = nestedParentsByCallId.find(id); it != nestedParentsByCallId.end()) update.parentToolCallId = it->second;
  if (!update.worker) update.worker = workerForCall(id);
  ToolCall existing = toolCall(id).value_or(ToolCall::empty());
  write(toolRow(id, existing.merged(update)), id);
}

void Store::adoptTools(const std::vector<std::pair<std::string, ToolCall>>& calls, const std::string& ownerEntryId) {
  if (calls.empty()) return;
  auto owner = rowIndex.find(ownerEntryId);
  std::size_t insertAt = owner == rowIndex.end() ? rows.size() : owner->second + 1;
  bool reindex = false;
  for (const auto& [id, incoming] : calls) {
    ToolCall call = incoming;
    if (!call.parentToolCallId)
      if (auto it = nestedParentsByCallId.find(id); it != nestedParentsByCallId.end()) {
        std::string t = trimmed(it->second);
        if (!t.empty()) call.parentToolCallId = t;
      }
    if (!call.worker) call.worker = ToolCall::mergeWorker(std::nullopt, workerForCall(id));
    auto found = rowIndex.find(id);
    if (found != rowIndex.end()) {
      const std::size_t oldIndex = found->second;
      ToolCall* existing = rows[oldIndex].toolCall();
      if (!existing) continue;  // the id belongs to a row of another kind
      ToolCall merged = existing->merged(call);
      auto ownerNow = rowIndex.find(ownerEntryId);
      if (ownerNow != rowIndex.end() && oldIndex < ownerNow->second) {
        ConversationItem moved = std::move(rows[oldIndex]);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(oldIndex));
        const std::size_t ownerIndex = ownerNow->second - 1;  // shifted by the removal
        std::size_t target = std::max(ownerIndex + 1, insertAt > 0 ? insertAt - 1 : 0);
        target = std::min(target, rows.size());
        moved.role = std::move(merged);
        moved.content.clear();
        moved.endMs.reset();
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
        rebuildRowIndex();
        insertAt = target + 1;
        reindex = true;
      } else {
        rows[oldIndex].role = std::move(merged);
        didMutateExistingRow = true;
      }
      earliestMutatedIndex = std::min(earliestMutatedIndex, oldIndex);
      continue;
    }
    const std::size_t at = std::min(insertAt, rows.size());
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), toolRow(id, std::move(call)));
    earliestMutatedIndex = std::min(earliestMutatedIndex, at);
    insertAt = at + 1;
    reindex = true;
    // Later calls of the list look rows up at their positions after this insertion; an
    // append shifts nothing, so only a middle insertion pays for a full reindex.
    if (at + 1 == rows.size()) {
      rowIndex.emplace(id, at);
    } else {
      rebuildRowIndex();
    }
  }
  if (reindex) didMutateExistingRow = true;
}

void Store::mergeWorkerCustomEntry(const std::string& customType, const kc::Json& payload) {
  const kc::Json* source = &payload;
  if (customType == "subagent-managed-child")
    if (const kc::Json* status = json::obj(&payload, "status")) source = status;
  std::string handle = json::firstStr(source, {"handle", "dispatchId"}) ? *json::firstStr(source, {"handle", "dispatchId"}) : "";
  std::string sessionFile =
      json::firstStr(source, {"sessionFile", "childSessionFile"}) ? *json::firstStr(source, {"sessionFile", "childSessionFile"}) : "";
  std::optional<std::string> childId = json::optStr(json::obj(source, "recovery"), "sessionId");
  if (childId == "unknown") childId.reset();
  if (customType == "worker-supervision")
    if (const std::string* s = json::firstStr(source, {"sessionId", "workerUuid"})) childId = *s;
  if (!childId) childId = childIDFromFile(sessionFile.empty() ? std::nullopt : std::optional<std::string>(sessionFile));
  const std::string child = childId.value_or("");

  std::string key;
  if (!child.empty() && workersByKey.count(child)) {
    key = child;
  } else {
    for (const auto& [k, w] : workersByKey)
      if (!child.empty() && w.childSessionID == child) {
        key = k;
        break;
      }
    if (key.empty() && !sessionFile.empty())
      for (const auto& [k, w] : workersByKey)
        if (w.childSessionFile == sessionFile) {
          key = k;
          break;
        }
    if (key.empty()) key = !handle.empty() ? handle : child;
  }
  if (key.empty()) return;

  ChildWorkerSummary summary;
  if (auto it = workersByKey.find(key); it != workersByKey.end()) {
    summary = it->second;
  } else {
    summary.handle = !handle.empty() ? handle : !child.empty() ? child : key;
    const std::string* agentName = json::str(source, "agentName");
    summary.agentName = agentName ? *agentName : !handle.empty() ? handle : "worker";
    summary.status = "unknown";
  }
  const std::int64_t previousDuration = summary.durationMs.value_or(0);
  const std::int64_t previousTokens = summary.tokens.value_or(0);

  if (const std::string* a = json::nonEmptyStr(source, "agentName")) summary.agentName = *a;
  if (const std::string* m = json::firstStr(source, {"responseModel", "model"}); m && !m->empty()) summary.model = *m;
  if (!sessionFile.empty()) summary.childSessionFile = sessionFile;
  if (!child.empty()) summary.childSessionID = child;
  if (const std::string* p = json::firstStr(source, {"parentToolCallId", "toolCallId"}); p && !p->empty())
    summary.parentToolCallID = *p;
  const std::string* task = json::str(source, "task");
  if (!task && !summary.taskPreview) task = json::str(source, "summary");
  if (task) {
    std::string collapsed;
    std::size_t i = 0;
    const std::string& t = *task;
    while (i < t.size()) {
      while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      std::size_t start = i;
      while (i < t.size() && !std::isspace(static_cast<unsigned char>(t[i]))) ++i;
      if (i > start) collapsed += (collapsed.empty() ? "" : " ") + t.substr(start, i - start);
    }
    if (!collapsed.empty())
      summary.taskPreview = charCount(collapsed) <= 140 ? collapsed : firstChars(collapsed, 140) + "...";
  }
  if (auto d = nonNegativeInt64(json::firstPresent(source, {"elapsedMs", "durationMs"})))
    summary.durationMs = std::max(*d, previousDuration);
  std::optional<UsageValue> usage = UsageValue::decode(json::member(source, "usage"));
  if (customType == "subagent-usage-receipt") {
    const std::string* receipt = json::nonEmptyStr(source, "receiptId");
    bool fresh = !receipt || seenWorkerReceiptIds.insert(*receipt).second;
    if (fresh && usage) {
      std::int64_t total = usage->effectiveTotal().value_or(0);
      if (total > 0) {
        std::int64_t& sum = workerReceiptTokens[key];
        sum = total > INT64_MAX - sum ? INT64_MAX : sum + total;  // saturate on absurd receipts
      }
    }
  }
  std::int64_t tokens = usage && usage->effectiveTotal() ? *usage->effectiveTotal()
                                                         : nonNegativeInt64(json::member(source, "tokensUsed")).value_or(0);
  auto receiptSum = workerReceiptTokens.find(key);
  tokens = std::max({tokens, receiptSum == workerReceiptTokens.end() ? std::int64_t{0} : receiptSum->second, previousTokens});
  if (tokens > 0) summary.tokens = tokens;
  if (const std::string* s = json::nonEmptyStr(source, "status")) {
    summary.status = *s;
  } else if (const std::string* o = json::nonEmptyStr(source, "outcome")) {
    summary.status = *o == "success" ? "complete" : *o;
  } else if (const std::string* e = json::nonEmptyStr(source, "event")) {
    if (*e == "process_exit") {
      const kc::Json* code = json::member(source, "exitCode");
      summary.status = code && code->is_number() && code->number == 0 ? "complete" : "failed";
    } else {
      summary.status = *e;
    }
  }
  workersByKey[key] = summary;
  if (summary.parentToolCallID) {
    auto found = rowIndex.find(*summary.parentToolCallID);
    if (found != rowIndex.end())
      if (ToolCall* call = rows[found->second].toolCall()) {
        call->worker = ToolCall::mergeWorker(call->worker, summary);
        normalise(*call);
        markMutated(found->second);
      }
  }
}

void Store::prepend(const Store& page) {
  std::unordered_set<std::string> ids;
  ids.reserve(page.rows.size() + rows.size());
  for (const auto& r : page.rows) ids.insert(r.id);
  std::vector<ConversationItem> merged;
  merged.reserve(page.rows.size() + rows.size());
  for (const auto& r : page.rows) {
    ConversationItem row = r;
    if (auto found = rowIndex.find(r.id); found != rowIndex.end()) {
      const ToolCall* loaded = rows[found->second].toolCall();
      if (ToolCall* mine = row.toolCall(); mine && loaded) *mine = mine->merged(*loaded);
    }
    merged.push_back(std::move(row));
  }
  for (auto& r : rows)
    if (ids.insert(r.id).second) merged.push_back(std::move(r));
  rows = std::move(merged);
  committed.insert(page.committed.begin(), page.committed.end());
  for (const auto& [callId, pageIds] : page.resultEntryIdsByCallId) {
    auto& list = resultEntryIdsByCallId[callId];
    for (const auto& id : pageIds)
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
  for (const auto& [k, v] : page.nestedParentsByCallId) nestedParentsByCallId.emplace(k, v);
  for (const auto& [k, v] : page.workersByKey) workersByKey.emplace(k, v);
  int ordinal = 0;
  for (auto& r : rows)
    if (auto* sprint = std::get_if<SprintBoundary>(&r.role)) sprint->ordinal = ++ordinal;
  sprintOrdinalCounter = std::max(sprintOrdinalCounter, ordinal);
  rebuildRowIndex();
  didMutateExistingRow = true;
  earliestMutatedIndex = 0;
  for (const auto& [answerId, result] : page.pendingSideAnswers)
    if (!sideAnswers.count(answerId)) pendingSideAnswers[answerId] = result;
  for (const auto& [answerId, pageItem] : page.sideAnswers) {
    SideAnswerItem item = pageItem;
    if (auto it = pendingSideAnswers.find(answerId); it != pendingSideAnswers.end()) {
      item.status = it->second.status;
      item.answer = it->second.answer;
      item.error = it->second.error;
      pendingSideAnswers.erase(it);
    }
    sideAnswers[answerId] = item;
    ConversationItem row;
    row.id = item.rowId;
    row.role = item;
    write(std::move(row), item.rowId);
  }
}

void Store::applyEnrichment(const SessionJournalEnrichment& e, const SessionKey& key) {
  sessionKey = key;
  for (const auto& [callId, parentId] : e.nestedParentByCallID) {
    if (callId.empty() || parentId.empty() || callId == parentId) continue;
    nestedParentsByCallId[callId] = parentId;
    auto found = rowIndex.find(callId);
    if (found == rowIndex.end()) continue;
    ToolCall* call = rows[found->second].toolCall();
    if (!call || call->parentToolCallId == parentId) continue;
    std::string t = trimmed(parentId);
    if (!t.empty()) call->parentToolCallId = t;
    normalise(*call);
    markMutated(found->second);
  }
  std::map<std::string, ChildWorkerSummary> byParent, byHandle;
  for (const auto& [k, worker] : e.workersByKey) {
    workersByKey[k] = worker;
    if (worker.parentToolCallID && !worker.parentToolCallID->empty()) {
      byParent.emplace(*worker.parentToolCallID, worker);
    } else {
      byHandle.emplace(worker.handle, worker);
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ToolCall* call = rows[i].toolCall();
    if (!call) continue;
    if (auto it = byParent.find(rows[i].id); it != byParent.end()) {
      call->worker = ToolCall::mergeWorker(call->worker, it->second);
      normalise(*call);
      markMutated(i);
    } else if (!call->worker && (call->name == "subagent" || call->name == "agent_spawn") && !byHandle.empty()) {
      kc::Json args;
      std::string err;
      if (!kc::parse_json(call->arguments, args, err) || !args.is_object()) continue;
      const std::string* h = json::firstStr(&args, {"handle", "dispatchId"});
      if (!h) continue;
      if (auto w = byHandle.find(*h); w != byHandle.end()) {
        call->worker = ToolCall::mergeWorker(std::nullopt, w->second);
        normalise(*call);
        markMutated(i);
      }
    }
  }
  for (const auto& [entryId, boundary] : e.sprintsByEntryID) {
    auto found = rowIndex.find(entryId);
    if (found == rowIndex.end()) continue;
    ConversationItem& row = rows[found->second];
    if (auto* n = std::get_if<ConversationItem::Notice>(&row.role); n && n->title == "Goal continuation") {
      row.role = boundary;
      markMutated(found->second);
    } else if (auto* s = std::get_if<SprintBoundary>(&row.role)) {
      s->key.session = key;
      if (boundary.goalID) s->goalID = boundary.goalID;
      if (boundary.objective) s->objective = boundary.objective;
      if (boundary.epoch) s->epoch = boundary.epoch;
      if (boundary.atMs) s->atMs = boundary.atMs;
      if (boundary.ordinal) s->ordinal = boundary.ordinal;
      if (boundary.doneCount) s->doneCount = boundary.doneCount;
      if (boundary.totalCount) s->totalCount = boundary.totalCount;
      if (boundary.inProgressCount) s->inProgressCount = boundary.inProgressCount;
      for (const auto& id : boundary.sourceEntryIDs)
        if (std::find(s->sourceEntryIDs.begin(), s->sourceEntryIDs.end(), id) == s->sourceEntryIDs.end())
          s->sourceEntryIDs.push_back(id);
      markMutated(found->second);
    }
  }
}

}  // namespace velinto::conversation
