#include "app/conversation/payload_records.hpp"

#include <algorithm>
#include <cmath>

#include "app/conversation/json_access.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

std::optional<double> MonitorStats::contextFraction() const {
  if (contextPercent && std::isfinite(*contextPercent)) return std::clamp(*contextPercent / 100.0, 0.0, 1.0);
  if (contextTokens && contextWindow && *contextWindow >= 1)
    return std::clamp(static_cast<double>(*contextTokens) / static_cast<double>(*contextWindow), 0.0, 1.0);
  return std::nullopt;
}

MonitorStats MonitorStats::fromMeter(const UsageMeter& m, std::int64_t rssBytes) {
  MonitorStats s;
  s.rssBytes = rssBytes;
  if (m.contextTokens) s.contextTokens = *m.contextTokens;
  if (m.contextWindow) s.contextWindow = *m.contextWindow;
  if (m.contextTokens && m.contextWindow && *m.contextWindow >= 1)
    s.contextPercent = std::min(100.0, static_cast<double>(*m.contextTokens) * 100.0 / *m.contextWindow);
  if (m.sessionCost) {
    s.cost = m.sessionCost;
  } else if (m.pricedCalls >= 1) {
    s.cost = m.cost;
  }
  s.costEstimated = !m.sessionCost && m.reportedCalls < m.pricedCalls;
  s.model = m.model;
  if (m.calls >= 1) {
    s.inputTokens = m.input;
    s.outputTokens = m.output;
    s.cacheReadTokens = m.cacheRead;
    s.cacheWriteTokens = m.cacheWrite;
  }
  return s;
}

std::optional<std::string> ManagedWorker::shortModel() const {
  if (!model || model->empty()) return std::nullopt;
  std::string last;
  std::size_t pos = 0;
  const std::string& m = *model;
  while (pos <= m.size()) {
    std::size_t slash = m.find('/', pos);
    std::string piece = m.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!piece.empty()) last = piece;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return last.empty() ? *model : last;
}

bool ManagedWorker::isActive() const {
  const std::string s = lowercased(state);
  return s == "running" || s == "spawning" || s == "queued" || s == "in_progress" || s == "pending";
}

bool ManagedWorker::comesBefore(const ManagedWorker& a, const ManagedWorker& b) {
  if (a.isActive() != b.isActive()) return a.isActive();
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.handle < b.handle;
}

std::optional<std::vector<SlashCommand>> decodeCommands(const kc::Json* value, bool strict) {
  bool allObjects = value && value->is_array() &&
                    std::all_of(value->items.begin(), value->items.end(), [](const kc::Json& e) { return e.is_object(); });
  if (!allObjects) return strict ? std::nullopt : std::optional<std::vector<SlashCommand>>(std::vector<SlashCommand>{});
  std::vector<SlashCommand> out;
  for (const kc::Json& e : value->items) {
    const std::string* name = json::nonEmptyStr(&e, "name");
    if (!name) {
      if (strict) return std::nullopt;
      continue;
    }
    const std::string* description = json::str(&e, "description");
    const std::string* source = json::str(&e, "source");
    if (strict) {
      if (!description || !source) return std::nullopt;
      if (e.find("path") && (*source != "skill" || !json::nonEmptyStr(&e, "path"))) return std::nullopt;
    }
    SlashCommand c;
    c.name = *name;
    c.description = description ? *description : "";
    c.source = source ? *source : "";
    if (c.source == "skill") c.path = json::optStr(&e, "path");
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<MonitorStats> decodeMonitor(const kc::Json& o) {
  auto rss = json::optNumberAsInt(&o, "rssBytes");
  auto ctx = json::optNumberAsInt(&o, "contextTokens");
  std::optional<double> cost = json::optDouble(&o, "cost");
  if (!cost) cost = json::optDouble(json::obj(&o, "cost"), "total");
  if (!cost && !rss && !ctx) return std::nullopt;
  MonitorStats s;
  s.rssBytes = rss.value_or(0);
  s.contextTokens = ctx;
  s.contextWindow = json::optNumberAsInt(&o, "contextWindow");
  s.contextPercent = json::optDouble(&o, "contextPercent");
  if (cost && std::isfinite(*cost) && *cost >= 0) s.cost = cost;
  s.costEstimated = json::optBool(&o, "costEstimated").value_or(true);
  s.model = json::optNonEmpty(&o, "model");
  if (const kc::Json* usage = json::obj(&o, "usage")) {
    s.inputTokens = json::optNumberAsInt(usage, "input");
    s.outputTokens = json::optNumberAsInt(usage, "output");
    s.cacheReadTokens = json::optNumberAsInt(usage, "cacheRead");
    s.cacheWriteTokens = json::optNumberAsInt(usage, "cacheWrite");
  }
  return s;
}

std::optional<ModelOption> decodeModelOption(const kc::Json& o) {
  const std::string* provider = json::nonEmptyStr(&o, "provider");
  const std::string* id = json::nonEmptyStr(&o, "id");
  if (!provider || !id) return std::nullopt;
  ModelOption m;
  m.provider = *provider;
  m.modelId = *id;
  m.name = json::optStr(&o, "name").value_or(*id);
  m.reasoning = json::optBool(&o, "reasoning").value_or(false);
  m.authenticated = json::optBool(&o, "authenticated").value_or(false);
  return m;
}

// Strict keyed decoding: a wrong type anywhere in the four members voids the whole value.
std::optional<LiveWork> decodeLiveWork(const kc::Json& o) {
  if (!o.is_object()) return std::nullopt;
  LiveWork w;
  const kc::Json* revision = o.find("revision");
  if (!json::isInteger(revision)) return std::nullopt;
  w.revision = static_cast<std::int64_t>(revision->number);
  if (const kc::Json* branch = o.find("branch"); branch && !branch->is_null()) {
    if (!branch->is_string()) return std::nullopt;
    w.branch = branch->text;
  }
  if (const kc::Json* goal = o.find("goal"); goal && !goal->is_null()) {
    const std::string* id = json::str(goal, "id");
    if (!goal->is_object() || !id) return std::nullopt;
    const kc::Json* objective = goal->find("objective");
    if (objective && !objective->is_null() && !objective->is_string()) return std::nullopt;
    w.goal = BoardGoal{*id, json::optStr(goal, "objective"), json::sortedJson(goal).value_or("{}")};
  }
  const kc::Json* todos = o.find("todos");
  if (!todos || !todos->is_array()) return std::nullopt;
  for (const kc::Json& t : todos->items) {
    const std::string* id = json::str(&t, "id");
    if (!t.is_object() || !id) return std::nullopt;
    w.todos.push_back(BoardTodo{*id, json::sortedJson(&t).value_or("{}")});
  }
  return w;
}

std::vector<RoutedInput> decodeRoutedInputs(const kc::Json& array) {
  std::vector<RoutedInput> out;
  for (const kc::Json& e : array.items) {
    const std::string* id = json::nonEmptyStr(&e, "id");
    const std::string* state = json::str(&e, "state");
    const std::string* label = json::str(&e, "label");
    const std::string* detail = json::str(&e, "detail");
    const std::string* text = json::str(&e, "text");
    if (id && state && label && detail && text) out.push_back({*id, *state, *label, *detail, *text});
  }
  return out;
}

std::vector<ManagedWorker> decodeManagedWorkers(const kc::Json& array) {
  std::vector<ManagedWorker> out;
  for (const kc::Json& e : array.items) {
    const std::string* handle = json::nonEmptyStr(&e, "handle");
    if (!handle) continue;
    ManagedWorker w;
    w.handle = *handle;
    w.agentName = json::optNonEmpty(&e, "agentName").value_or(*handle);
    w.state = json::optNonEmpty(&e, "state").value_or("idle");
    w.task = json::optStr(&e, "task").value_or("");
    w.model = json::optNonEmpty(&e, "model");
    const kc::Json* event = json::obj(&e, "event");
    w.toolName = json::optNonEmpty(event, "toolName");
    w.reason = json::optNonEmpty(event, "reason");
    const kc::Json* usage = json::obj(&e, "usage");
    w.inputTokens = json::optNumberAsInt(usage, "input").value_or(0);
    w.outputTokens = json::optNumberAsInt(usage, "output").value_or(0);
    w.updatedAt = json::optNumberAsInt(&e, "at").value_or(0);
    w.subagentId = json::optNonEmpty(&e, "subagentId");
    w.harnessKindRaw = json::optNonEmpty(&e, "harnessKind");
    w.importClientRaw = json::optNonEmpty(&e, "importClient");
    out.push_back(std::move(w));
  }
  std::stable_sort(out.begin(), out.end(), ManagedWorker::comesBefore);
  return out;
}

UIPrompt decodeUIPrompt(const kc::Json& o) {
  UIPrompt p;
  p.promptId = json::optNonEmpty(&o, "promptId");
  p.kind = json::optNonEmpty(&o, "kind").value_or("prompt");
  p.blockedKind = json::optNonEmpty(&o, "blockedKind");
  p.title = json::optNonEmpty(&o, "title");
  p.message = json::optNonEmpty(&o, "message");
  p.placeholder = json::optNonEmpty(&o, "placeholder");
  if (const kc::Json* options = json::arr(&o, "options")) {
    std::vector<std::string> list;
    bool allStrings = true;
    for (const kc::Json& e : options->items) {
      if (!e.is_string()) {
        allStrings = false;
        break;
      }
      list.push_back(e.text);
    }
    if (allStrings) p.options = std::move(list);
  }
  return p;
}

std::vector<RecentContact> decodeRecentContacts(const kc::Json& array) {
  std::vector<RecentContact> out;
  for (const kc::Json& e : array.items) {
    const std::string *key = json::str(&e, "key"), *sessionId = json::str(&e, "sessionId"),
                      *slug = json::str(&e, "slug"), *device = json::str(&e, "device"),
                      *lastState = json::str(&e, "lastState");
    auto online = json::optBool(&e, "online");
    auto lastMessageAt = json::optInt(&e, "lastMessageAt");
    if (!key || !sessionId || !slug || !device || !lastState || !online || !lastMessageAt) continue;
    RecentContact c;
    c.key = *key;
    c.sessionId = *sessionId;
    c.slug = *slug;
    c.name = json::optStr(&e, "name").value_or(*slug);
    c.device = *device;
    c.workspaceId = json::optStr(&e, "workspaceId");
    c.surfaceId = json::optStr(&e, "surfaceId");
    c.online = *online;
    c.lastMessageAt = *lastMessageAt;
    c.lastState = *lastState;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<AgentSessionRow> decodeAgentSessions(const kc::Json& array) {
  std::vector<AgentSessionRow> out;
  for (const kc::Json& e : array.items) {
    const std::string *sessionId = json::str(&e, "sessionId"), *slug = json::str(&e, "slug");
    auto online = json::optBool(&e, "online");
    if (!sessionId || !slug || !online) continue;
    AgentSessionRow r;
    r.sessionId = *sessionId;
    r.slug = *slug;
    r.name = json::optStr(&e, "name").value_or(*slug);
    r.cwd = json::optStr(&e, "cwd");
    r.workspaceId = json::optStr(&e, "workspaceId");
    r.surfaceId = json::optStr(&e, "surfaceId");
    r.online = *online;
    r.isCurrent = json::optBool(&e, "isCurrent").value_or(false);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velinto::conversation
