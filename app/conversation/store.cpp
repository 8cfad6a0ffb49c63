// Store: the one row writer and the merge of journal entries and messages into rows.
#include "app/conversation/store.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/conversation/content_extraction.hpp"
#include "app/conversation/feed_texts.hpp"
#include "app/conversation/json_access.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

namespace {
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }

template <typename T>
std::optional<T> orElse(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

ConversationItem::Role foldRole(const ConversationItem::Role& existing, ConversationItem::Role incoming) {
  if (existing.index() != incoming.index()) return incoming;
  if (auto* u = std::get_if<ConversationItem::User>(&incoming)) {
    if (u->text.empty()) u->text = std::get<ConversationItem::User>(existing).text;
  } else if (auto* a = std::get_if<ConversationItem::Assistant>(&incoming)) {
    const auto& e = std::get<ConversationItem::Assistant>(existing);
    if (a->text.empty()) a->text = e.text;
    if (!a->error) a->error = e.error;
    if (a->tools.empty()) a->tools = e.tools;
  } else if (auto* n = std::get_if<ConversationItem::Notice>(&incoming)) {
    if (n->text.empty()) n->text = std::get<ConversationItem::Notice>(existing).text;
  } else if (auto* s = std::get_if<SprintBoundary>(&incoming)) {
    const auto& e = std::get<SprintBoundary>(existing);
    SprintBoundary r = e;
    r.goalID = orElse(s->goalID, e.goalID);
    r.objective = orElse(s->objective, e.objective);
    r.epoch = orElse(s->epoch, e.epoch);
    r.atMs = orElse(s->atMs, e.atMs);
    r.ordinal = orElse(s->ordinal, e.ordinal);
    r.doneCount = orElse(s->doneCount, e.doneCount);
    r.totalCount = orElse(s->totalCount, e.totalCount);
    r.inProgressCount = orElse(s->inProgressCount, e.inProgressCount);
    r.stepCount = std::max(s->stepCount, e.stepCount);
    r.durationMs = std::max(s->durationMs, e.durationMs);
    r.workerCount = std::max(s->workerCount, e.workerCount);
    for (const auto& id : s->sourceEntryIDs)
      if (std::find(r.sourceEntryIDs.begin(), r.sourceEntryIDs.end(), id) == r.sourceEntryIDs.end())
        r.sourceEntryIDs.push_back(id);
    return r;
  } else if (auto* t = std::get_if<ToolCall>(&incoming)) {
    return std::get<ToolCall>(existing).merged(*t);
  }
  return incoming;
}
}  // namespace

void Store::write(ConversationItem item, const std::string& id) {
  if (!item.usage) {
    if (auto it = pendingUsageByTarget.find(id); it != pendingUsageByTarget.end()) {
      item.usage = it->second;
      pendingUsageByTarget.erase(it);
    }
  }
  auto found = rowIndex.find(id);
  if (found == rowIndex.end()) {
    rowIndex.emplace(id, rows.size());
    rows.push_back(std::move(item));
    return;
  }
  const std::size_t index = found->second;
  const ConversationItem& existing = rows[index];
  if (item.content.empty()) item.content = existing.content;
  if (!item.timestamp) item.timestamp = existing.timestamp;
  if (!item.timestampMs) item.timestampMs = existing.timestampMs;
  if (!item.usage) item.usage = existing.usage;
  if (!existing.foldedIds.empty()) {
    std::vector<std::string> folded = existing.foldedIds;
    for (const auto& f : item.foldedIds)
      if (std::find(folded.begin(), folded.end(), f) == folded.end()) folded.push_back(f);
    item.foldedIds = std::move(folded);
  }
  item.role = foldRole(existing.role, std::move(item.role));
  rows[index] = std::move(item);
  markMutated(index);
}

std::optional<ToolCall> Store::toolCall(const std::string& id) const {
  const ConversationItem* r = row(id);
  if (!r) return std::nullopt;
  if (const ToolCall* call = r->toolCall()) return *call;
  return std::nullopt;
}

const ConversationItem* Store::row(const std::string& id) const {
  auto it = rowIndex.find(id);
  return it == rowIndex.end() ? nullptr : &rows[it->second];
}

void Store::rebuildRowIndex() {
  rowIndex.clear();
  rowIndex.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rowIndex.emplace(rows[i].id, i);
}

std::optional<std::string> Store::merge(const kc::Json& entry) {
  const std::string* id = json::str(&entry, "id");
  const std::string* type = json::str(&entry, "type");
  if (!entry.is_object() || entry.members.empty() || !id || !type) return "entry has no id or type";
  committed.insert(*id);
  const kc::Json* stamp = entry.find("timestamp");
  std::optional<std::string> timestamp = clockLabel(stamp);
  std::optional<std::int64_t> timestampMs = epochMs(stamp);

  if (*type == "message") {
    const kc::Json* message = json::obj(&entry, "message");
    if (!message) return "message " + *id + " has no message";
    const kc::Json* messageStamp = message->find("timestamp");
    if (!timestamp) timestamp = clockLabel(messageStamp);
    if (!timestampMs) timestampMs = epochMs(messageStamp);
    return mergeMessage(*id, timestamp, timestampMs, entry, *message);
  }
  if (*type == "usage") {
    attachUsage(entry);
    return std::nullopt;
  }
  if (*type == "compaction") {
    const kc::Json* details = json::obj(&entry, "details");
    auto removed = json::optInt(details, "removedMessages");
    auto digest = json::optInt(details, "digestBytes");
    if (json::isTrue(details, "mechanical") && removed && *removed >= 1 && digest && *digest >= 1) {
      ConversationItem row;
      row.id = *id;
      row.timestamp = timestamp;
      row.timestampMs = timestampMs;
      row.role = Checkpoint{static_cast<int>(*removed), static_cast<int>(*digest),
                            json::optStr(&entry, "summary").value_or("")};
      write(std::move(row), *id);
      return std::nullopt;
    }
    return notice("Compaction", *id, timestamp, timestampMs, json::optStr(&entry, "summary"), {});
  }
  if (*type == "branch_summary")
    return notice("Branch summary", *id, timestamp, timestampMs, json::optStr(&entry, "summary"), {});
  if (*type == "custom_message") {
    std::optional<std::string> customType = json::optStr(&entry, "customType");
    if (customType == "kestrum.work.continuation") {
      const kc::Json* payload = json::obj(&entry, "details");
      if (!payload) payload = json::obj(&entry, "data");
      recordSprintContinuation(*id, timestamp, timestampMs, payload, joined(content(entry.find("content"))));
      return std::nullopt;
    }
    if (json::isTrue(&entry, "display"))
      return customMessage(*id, timestamp, timestampMs, customType, entry.find("content"));
    return std::nullopt;
  }
  if (*type == "custom") {
    std::optional<std::string> customType = json::optStr(&entry, "customType");
    const kc::Json* data = json::obj(&entry, "data");
    if (!data) data = json::obj(&entry, "details");
    if (!customType) return sideAnswer(*id, timestamp, timestampMs, std::nullopt, entry.find("data"));
    const std::string& ct = *customType;
    if (ct == "kestrum.work.continuation") {
      std::optional<std::string> envelope =
          entry.find("content") ? joined(content(entry.find("content"))) : joined(content(json::member(data, "prompt")));
      recordSprintContinuation(*id, timestamp, timestampMs, data, envelope);
    } else if (ct == "kestrum.work" || ct == "kestrum.work.v1" || ct == "kestrum.work.v2") {
      if (data) applyWorkPayload(*data);
    } else if (ct == "pi-kestrum:skill-tool-evidence") {
      if (data) recordNestingEvidence(*data);
    } else if (ct == "subagent-managed-child" || ct == "subagent-usage-receipt" ||
               ct == "subagent-worker-settlement" || ct == "worker-supervision") {
      if (data) mergeWorkerCustomEntry(ct, *data);
    } else if (ct == "pi-kestrum:skill-notice") {
      return skillNotice(*id, timestamp, timestampMs, entry.find("data"));
    } else {
      return sideAnswer(*id, timestamp, timestampMs, customType, entry.find("data"));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void Store::attachUsage(const kc::Json& entry) {
  const kc::Json* usageObject = json::obj(&entry, "usage");
  if (!usageObject) usageObject = json::obj(&entry, "providerUsage");
  if (!usageObject) usageObject = json::obj(&entry, "data");
  if (!usageObject) usageObject = &entry;
  std::optional<UsageValue> usage = UsageValue::decode(usageObject);
  if (!usage) return;
  const std::string* target = json::firstStr(&entry, {"messageId", "entryId", "targetId", "toolCallId"});
  if (!target) target = json::firstStr(usageObject, {"messageId", "toolCallId"});
  if (!target) target = json::str(&entry, "parentId");
  if (!target || target->empty()) return;
  auto found = rowIndex.find(*target);
  if (found == rowIndex.end()) {
    pendingUsageByTarget.emplace(*target, *usage);  // the first usage waiting wins
    return;
  }
  ConversationItem& row = rows[found->second];
  if (ToolCall* call = row.toolCall()) {
    if (call->usage) return;
    ToolCall::Update u;
    u.usage = usage;
    *call = call->merged(u);
  } else {
    if (row.usage) return;
    row.usage = usage;
  }
  markMutated(found->second);
}

void Store::recordNestingEvidence(const kc::Json& data) {
  const std::string* callId = json::firstStr(&data, {"call_id", "callId"});
  const std::string* parentId = json::firstStr(&data, {"parent_call_id", "parentCallId"});
  if (!callId || !parentId || callId->empty() || parentId->empty() || *callId == *parentId) return;
  nestedParentsByCallId[*callId] = *parentId;
  auto found = rowIndex.find(*callId);
  if (found == rowIndex.end()) return;
  if (ToolCall* call = rows[found->second].toolCall()) {
    ToolCall::Update u;
    u.parentToolCallId = *parentId;
    *call = call->merged(u);
    markMutated(found->second);
  }
}

std::optional<std::string> Store::notice(const std::string& title, const std::string& id,
                                         const std::optional<std::string>& timestamp,
                                         std::optional<std::int64_t> timestampMs,
                                         const std::optional<std::string>& text, const ContentParts& parts) {
  std::string body = text.value_or("");
  bool media = std::any_of(parts.begin(), parts.end(),
                           [](const auto& p) { return p.kind == ConversationContentPart::Kind::media; });
  if (body.empty() && !media) return std::nullopt;
  ConversationItem row;
  row.id = id;
  row.timestamp = timestamp;
  row.role = ConversationItem::Notice{title, std::move(body)};
  row.content = parts;
  row.timestampMs = timestampMs;
  write(std::move(row), id);
  return std::nullopt;
}

std::optional<std::string> Store::customMessage(const std::string& id, const std::optional<std::string>& timestamp,
                                                std::optional<std::int64_t> timestampMs,
                                                const std::optional<std::string>& customType,
                                                const kc::Json* contentValue) {
  ContentParts parts = content(contentValue);
  std::string title = !customType                    ? "Custom message"
                      : *customType == "kestrum.media"   ? "Attached media"
                      : *customType == "kestrum.instant" ? "Instant"
                                                         : *customType;
  return notice(title, id, timestamp, timestampMs, joined(parts), parts);
}

std::optional<std::string> Store::skillNotice(const std::string& id, const std::optional<std::string>& timestamp,
                                              std::optional<std::int64_t> timestampMs, const kc::Json* data) {
  const std::string* kind = json::str(data, "kind");
  const kc::Json* source = json::obj(data, "source");
  const std::string* scope = json::str(source, "scope");
  const std::string* locator = json::nonEmptyStr(source, "locator");
  if (!kind || (*kind != "read" && *kind != "loaded") || !scope || !locator) return std::nullopt;
  std::string name = json::optNonEmpty(data, "name").value_or(*locator);
  std::vector<std::string> agents;
  if (const kc::Json* via = json::arr(data, "via")) {
    bool allObjects = std::all_of(via->items.begin(), via->items.end(), [](const kc::Json& e) { return e.is_object(); });
    if (allObjects)
      for (const kc::Json& e : via->items)
        if (const std::string* a = json::firstStr(&e, {"agentName", "handle"})) agents.push_back(*a);
  }
  if (const kc::Json* child = json::obj(data, "child"))
    if (const std::string* a = json::firstStr(child, {"agentName", "handle"})) agents.push_back(*a);
  std::string prefix;
  for (std::size_t i = 0; i < agents.size(); ++i) prefix += (i ? " / " : "") + agents[i];
  if (!prefix.empty()) prefix += ": ";
  std::string detail;
  const std::string* sha = json::nonEmptyStr(source, "sha256");
  const std::string* revision = json::nonEmptyStr(source, "revision");
  if (*scope == "local" && sha) {
    detail = "local " + *locator + " sha256:" + sha->substr(0, 12);
  } else if (*scope == "canonical" && revision) {
    detail = "canonical " + *locator + " @ " + *revision;
  } else {
    detail = *scope + " " + *locator;
  }
  return notice("Skill " + *kind, id, timestamp, timestampMs, prefix + name + "\n" + detail, {});
}

std::optional<std::string> Store::mergeMessage(const std::string& id, const std::optional<std::string>& timestamp,
                                               std::optional<std::int64_t> timestampMs, const kc::Json& entry,
                                               const kc::Json& message) {
  const kc::Json* roleValue = message.find("role");
  ContentParts parts = content(message.find("content"));
  const std::string text = joined(parts).value_or("");
  const bool hasMedia = std::any_of(parts.begin(), parts.end(),
                                    [](const auto& p) { return p.kind == ConversationContentPart::Kind::media; });
  if (!roleValue || !roleValue->is_string())
    return notice("unknown role", id, timestamp, timestampMs, text, parts);
  const std::string& role = roleValue->text;

  if (role == "user") {
    if (!hasMedia && trimmed(text).rfind("[Goal Continuation:", 0) == 0) {
      const kc::Json* payload = json::obj(&message, "details");
      if (!payload) payload = json::obj(&entry, "details");
      recordSprintContinuation(id, timestamp, timestampMs, payload, text);
      return std::nullopt;
    }
    if (auto title = harnessContinuationTitle(text, hasMedia))
      return notice(*title, id, timestamp, timestampMs, text, parts);
    ConversationItem row;
    row.id = id;
    row.timestamp = timestamp;
    row.role = ConversationItem::User{text};
    row.content = std::move(parts);
    row.timestampMs = timestampMs;
    write(std::move(row), id);
    return std::nullopt;
  }

  if (role == "assistant") {
    std::optional<std::string> error = json::optNonEmpty(&message, "errorMessage");
    auto calls = toolCalls(&message);
    auto blocks = thinkingBlocks(&message);
    std::optional<UsageValue> usage = UsageValue::decode(json::firstPresent(&message, {"usage", "providerUsage"}));
    if (!usage && !json::firstPresent(&message, {"usage", "providerUsage"}))
      usage = UsageValue::decode(json::firstPresent(&entry, {"usage", "providerUsage"}));
    if (!usage) {
      if (auto it = pendingUsageByTarget.find(id); it != pendingUsageByTarget.end()) {
        usage = it->second;
        pendingUsageByTarget.erase(it);
      }
    }
    if (text.empty() && !error && calls.empty() && blocks.empty() && !usage && !hasMedia) return std::nullopt;
    if (!blocks.empty()) {
      ThinkingEvent thinking;
      thinking.id = id + ":thinking";
      thinking.timestamp = timestamp;
      std::int64_t sum = 0;
      bool anyDuration = false;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i) thinking.text += "\n\n";
        thinking.text += blocks[i].text;
        if (blocks[i].durationMs) {
          sum = saturatingAdd(sum, *blocks[i].durationMs);
          anyDuration = true;
        }
      }
      if (anyDuration) {
        thinking.durationMs = sum;
      } else if (text.empty()) {
        thinking.durationMs = nonNegativeInt64(message.find("durationMs"));
      }
      ConversationItem row;
      row.id = thinking.id;
      row.timestamp = timestamp;
      row.timestampMs = timestampMs;
      row.role = ConversationItem::ActivityGroup{{ActivityEvent{thinking}}};
      write(std::move(row), thinking.id);
    }
    if (text.empty() && !error && calls.empty() && !usage && !hasMedia) return std::nullopt;
    ConversationItem row;
    row.id = id;
    row.timestamp = timestamp;
    row.role = ConversationItem::Assistant{json::optStr(&message, "model"), text, error, {}};
    row.content = std::move(parts);
    row.timestampMs = timestampMs;
    row.usage = usage;
    const kc::Json* duration = json::member(&message, "durationMs");
    // A duration outside the 64-bit range (bad input) gives no end time rather than an
    // overflow.
    if (timestampMs && duration && duration->is_number() && std::isfinite(duration->number) &&
        duration->number < 9.2e18) {
      const std::int64_t ms = std::max<std::int64_t>(0, static_cast<std::int64_t>(duration->number));
      if (ms <= INT64_MAX - *timestampMs) row.endMs = *timestampMs + ms;
    }
    write(std::move(row), id);
    return std::nullopt;
  }

  if (role == "toolResult") {
    const std::string* callId = json::nonEmptyStr(&message, "toolCallId");
    if (!callId) return "toolResult entry " + id + " has no toolCallId";
    auto& resultIds = resultEntryIdsByCallId[*callId];
    if (std::find(resultIds.begin(), resultIds.end(), id) == resultIds.end()) resultIds.push_back(id);
    const kc::Json* details = json::obj(&message, "details");
    if (!details) details = json::obj(&entry, "details");
    const bool interrupted = json::isTrue(&message, "interrupted") || json::isTrue(&message, "cancelled") ||
                             json::isTrue(details, "interrupted") || json::isTrue(details, "cancelled");
    std::optional<bool> isError = json::optBool(&message, "isError");
    auto firstOf = [&](std::initializer_list<std::pair<const kc::Json*, std::string_view>> keys) -> const kc::Json* {
      for (const auto& [obj, key] : keys)
        if (const kc::Json* v = json::member(obj, key)) return v;
      return nullptr;
    };
    ToolCall::Update u;
    u.durationMs = nonNegativeInt64(firstOf({{&message, "durationMs"}, {&message, "elapsedMs"}, {details, "durationMs"},
                                             {details, "elapsedMs"}, {&entry, "durationMs"}, {&entry, "elapsedMs"}}));
    u.startedAtMs = epochMs(firstOf({{&message, "startedAtMs"}, {details, "startedAtMs"}, {&entry, "startedAtMs"}}));
    const std::string* parent = json::firstStr(&message, {"parentToolCallId", "parentCallId"});
    if (!parent) parent = json::firstStr(details, {"parentToolCallId", "parentCallId"});
    if (!parent) parent = json::str(&entry, "parentToolCallId");
    if (parent) {
      u.parentToolCallId = *parent;
    } else if (auto it = nestedParentsByCallId.find(*callId); it != nestedParentsByCallId.end()) {
      u.parentToolCallId = it->second;
    }
    u.usage = UsageValue::decode(firstOf({{&message, "usage"}, {&message, "providerUsage"}, {details, "usage"},
                                          {details, "providerUsage"}, {&entry, "usage"}}));
    if (!u.usage) {
      for (const std::string* key : {callId, &id}) {
        if (auto it = pendingUsageByTarget.find(*key); it != pendingUsageByTarget.end()) {
          u.usage = it->second;
          pendingUsageByTarget.erase(it);
          break;
        }
      }
    }
    u.phase = interrupted ? ToolPhase::interrupted : isError.value_or(false) ? ToolPhase::failed : ToolPhase::succeeded;
    u.name = json::optStr(&message, "toolName");
    u.result = joined(parts);
    u.isError = interrupted ? std::optional<bool>(false) : isError;
    u.content = parts;
    u.explicitInterrupted = interrupted;
    upsertTool(*callId, std::move(u));
    return std::nullopt;
  }

  if (role == "bashExecution") {
    std::string output = json::optStr(&message, "output").value_or("");
    if (const std::string* full = json::nonEmptyStr(&message, "fullOutputError"))
      output += "\n[full output unavailable: " + *full + "]";
    bool isError = false;
    if (auto code = json::optInt(&message, "exitCode")) {
      output += "\nexit " + std::to_string(*code);
      isError = *code != 0;
    }
    bool interrupted = json::isTrue(&message, "cancelled") || json::isTrue(&message, "interrupted");
    if (interrupted) {
      output += "\ncancelled";
      isError = false;
    }
    ToolCall::Update u;
    u.name = std::string("bash");
    u.arguments = json::optStr(&message, "command").value_or("");
    u.result = output;
    u.isError = isError;
    u.durationMs = nonNegativeInt64(json::firstPresent(&message, {"durationMs", "elapsedMs"})
                                        ? json::firstPresent(&message, {"durationMs", "elapsedMs"})
                                        : json::member(&entry, "durationMs"));
    const kc::Json* start = json::member(&message, "startedAtMs");
    if (!start) start = json::member(&entry, "startedAtMs");
    u.startedAtMs = epochMs(start);
    u.phase = interrupted ? ToolPhase::interrupted : isError ? ToolPhase::failed : ToolPhase::succeeded;
    u.explicitInterrupted = interrupted;
    upsertTool(id, std::move(u));
    return std::nullopt;
  }

  if (role == "branchSummary") return notice("Branch summary", id, timestamp, timestampMs, json::optStr(&message, "summary"), {});
  if (role == "compactionSummary") return notice("Compaction", id, timestamp, timestampMs, json::optStr(&message, "summary"), {});
  if (role == "custom") {
    std::optional<std::string> customType = json::optStr(&message, "customType");
    if (customType == "kestrum.work.continuation") {
      const kc::Json* payload = json::obj(&message, "details");
      if (!payload) payload = json::obj(&message, "data");
      if (!payload) payload = json::obj(&entry, "details");
      recordSprintContinuation(id, timestamp, timestampMs, payload, joined(parts));
      return std::nullopt;
    }
    if (json::isTrue(&message, "display"))
      return customMessage(id, timestamp, timestampMs, customType, message.find("content"));
    return std::nullopt;
  }
  if (role == "system") return std::nullopt;
  return notice(role, id, timestamp, timestampMs, text, parts);
}

}  // namespace velinto::conversation
