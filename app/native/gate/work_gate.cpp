#include "work_gate.hpp"

#include <cmath>

#include "anthropic_messages.hpp"
#include "base/utf8.hpp"
#include "gate_journal.hpp"
#include "gate_text.hpp"
#include "session_context.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"
#include "turn_coordinator.hpp"
#include "work_tools.hpp"

namespace velinto::native::NativeInputGate {
namespace {

kc::Json str(const std::string& s) { return kc::Json::string_value(s); }
kc::Json integer(std::int64_t n) { return kc::Json::number_value(static_cast<double>(n)); }

const std::string* stringOf(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  return v && v->is_string() ? &v->text : nullptr;
}

// An integer member, when the value is a whole number.
std::optional<std::int64_t> integerOf(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  if (!v || !v->is_number() || !std::isfinite(v->number) || v->number != std::trunc(v->number)) return std::nullopt;
  return static_cast<std::int64_t>(v->number);
}

std::int64_t revisionOf(const kc::Json& work) { return integerOf(work, "revision").value_or(0); }

const std::vector<kc::Json>& todosOf(const kc::Json& work) {
  static const std::vector<kc::Json> none;
  const kc::Json* todos = work.find("todos");
  return todos && todos->is_array() ? todos->items : none;
}

kc::Json stringList(std::initializer_list<std::string> values) {
  kc::Json list = kc::Json::array();
  for (const auto& v : values) list.push(str(v));
  return list;
}

// The trimmed text of the last user message of the session's context; empty when none.
std::string workUnderWay(const IndexedSession& session) {
  try {
    SessionContext context = NativeSessionStore::buildSessionContext(session.file, session, LeafSelection::current());
    for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
      const std::string* role = stringOf(*it, "role");
      if (role && *role == "user") return gate::trimmed(NativeSessionRuntime::extractText(it->find("content")));
    }
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

std::string compactTodoTitle(const std::string& text, std::int64_t maxChars) {
  std::string joined, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto cp = base::utf8::decode(text, i);
    if (!cp) ++i;
    if (cp && gate::isWhiteSpace(*cp)) {
      flush();
    } else {
      word.append(text, start, i - start);
    }
  }
  flush();
  if (gate::characterCount(joined) <= maxChars) return joined;
  return gate::firstCharacters(joined, maxChars) + "\xE2\x80\xA6";
}

TodoResult queueTodo(const std::string& text, const std::string& occurrenceId,
                     const std::optional<NativeGateClassification>& classification,
                     const std::optional<std::string>& timingKind, const IndexedSession& session, bool isBusy,
                     std::optional<std::int64_t> capturedAtMs) {
  const std::string trimmedText = gate::trimmed(text);
  if (trimmedText.empty()) throw CommandFailure("Queued task text cannot be empty.");
  const std::int64_t captured = capturedAtMs ? *capturedAtMs : gate::nowMillis();
  const std::string itemId = "todo-" + occurrenceId;
  const std::string title = compactTodoTitle(trimmedText, 300);

  kc::Json gateRecord = kc::Json::object();
  gateRecord.put("occurrenceId", str(occurrenceId));
  gateRecord.put("policyId", classification ? str(kPolicyId) : kc::Json());
  gateRecord.put("decision",
                 str(classification && classification->rawDecision ? rawValue(*classification->rawDecision) : "queue_todo"));
  gateRecord.put("probability", classification && classification->probability
                                    ? kc::Json::number_value(*classification->probability)
                                    : kc::Json());

  IndexedSession written = NativeTurnCoordinator::shared().mutateSession(session, [&](IndexedSession current) {
    const std::int64_t now = gate::nowMillis();
    const kc::Json work = NativeSessionRuntime::foldWork(current.file);
    const std::int64_t expected = revisionOf(work);
    const kc::Json* goal = work.find("goal");
    bool active = false;
    if (goal && goal->is_object()) {
      const std::string* status = stringOf(*goal, "status");
      active = !status || (*status != "completed" && *status != "abandoned");
    }
    std::optional<std::int64_t> highest;
    for (const auto& todo : todosOf(work)) {
      if (!todo.is_object()) continue;
      const kc::Json* order = todo.find("order");
      if (!order || !order->is_number() || !std::isfinite(order->number)) continue;
      const auto value = static_cast<std::int64_t>(std::trunc(order->number));
      highest = highest ? std::max(*highest, value) : value;
    }
    const std::int64_t nextOrder = highest ? *highest + 1 : 0;

    kc::Json effects = kc::Json::array();
    std::string goalId;
    bool addedWorkTodo = false;
    const std::string* activeId = active ? stringOf(*goal, "id") : nullptr;
    if (activeId && !activeId->empty()) {
      goalId = *activeId;
    } else {
      goalId = "goal-" + occurrenceId;
      const std::string workText = isBusy ? workUnderWay(current) : "";
      const std::string workTodoId = "todo-current-" + occurrenceId;
      kc::Json metadata = kc::Json::object();
      metadata.put("derivedTodoId", str(workText.empty() ? itemId : workTodoId));
      kc::Json newGoal = kc::Json::object();
      newGoal.put("id", str(goalId));
      newGoal.put("objective", str(workText.empty() ? trimmedText : workText));
      newGoal.put("status", str("active"));
      newGoal.put("tokensUsed", integer(0));
      newGoal.put("activeElapsedSeconds", integer(0));
      newGoal.put("criteria", kc::Json::array());
      newGoal.put("constraints", kc::Json::array());
      newGoal.put("notes", kc::Json::array());
      newGoal.put("holds", kc::Json::array());
      newGoal.put("metadata", std::move(metadata));
      newGoal.put("createdAt", integer(now));
      newGoal.put("updatedAt", integer(now));
      newGoal.put("revision", integer(1));
      kc::Json created = kc::Json::object();
      created.put("type", str("goal_created"));
      created.put("occurredAt", integer(now));
      created.put("goal", std::move(newGoal));
      effects.push(std::move(created));
      if (!workText.empty()) {
        kc::Json item = kc::Json::object();
        item.put("id", str(workTodoId));
        item.put("title", str(compactTodoTitle(workText, 300)));
        item.put("lane", str("in_progress"));
        item.put("order", integer(nextOrder));
        item.put("notes", stringList({workText}));
        item.put("subtasks", kc::Json::array());
        item.put("goalId", str(goalId));
        item.put("executionAuthorization", str("authorized"));
        item.put("createdAt", integer(now));
        item.put("updatedAt", integer(now));
        kc::Json added = kc::Json::object();
        added.put("type", str("todo_added"));
        added.put("occurredAt", integer(now));
        added.put("item", std::move(item));
        effects.push(std::move(added));
        addedWorkTodo = true;
      }
    }
    kc::Json metadata = kc::Json::object();
    metadata.put("gate", gateRecord);
    kc::Json item = kc::Json::object();
    item.put("id", str(itemId));
    item.put("title", str(title));
    item.put("lane", str("todo"));
    item.put("order", integer(addedWorkTodo ? nextOrder + 1 : nextOrder));
    item.put("notes", stringList({text}));
    item.put("subtasks", kc::Json::array());
    item.put("goalId", str(goalId));
    item.put("executionAuthorization", str("authorized"));
    item.put("completionOrigin", str("human"));
    item.put("metadata", std::move(metadata));
    item.put("createdAt", integer(now));
    item.put("updatedAt", integer(now));
    if (timingKind && *timingKind == "ready") {
      kc::Json timing = kc::Json::object();
      timing.put("kind", str("ready"));
      item.put("timing", std::move(timing));
    }
    kc::Json added = kc::Json::object();
    added.put("type", str("todo_added"));
    added.put("occurredAt", integer(now));
    added.put("item", std::move(item));
    effects.push(std::move(added));

    kc::Json transaction = kc::Json::object();
    transaction.put("type", str("transaction"));
    transaction.put("origin", str("human"));
    transaction.put("expectedWorkRevision", integer(expected));
    transaction.put("resultingWorkRevision", integer(expected + 1));
    transaction.put("occurredAt", integer(now));
    transaction.put("effects", std::move(effects));
    kc::Json fields = kc::Json::object();
    fields.put("customType", str("kestrum.work.v2"));
    fields.put("data", std::move(transaction));
    return NativeSessionRuntime::appendEntry(std::move(current), "custom", fields);
  });

  TodoResult result{written, itemId, title, written.leafId.value_or("")};
  std::int64_t revision = 0;
  try {
    revision = revisionOf(NativeSessionRuntime::foldWork(written.file));
  } catch (const std::exception&) {
  }
  if (classification) {
    result.session = recordDecisionOrKeep(occurrenceId, text, *classification, NativeGateDisposition::queueTodo,
                                          result.workEventId, itemId, captured, result.session);
  }
  result.session = recordOutcomeOrKeep(occurrenceId, "todo_queued",
                                       {.detail = "Automatic pickup in normal queue order.",
                                        .taskId = itemId,
                                        .taskTitle = title,
                                        .revision = revision},
                                       result.session);
  return result;
}

std::string formatWorkSnapshot(const kc::Json& work) {
  const kc::Json* goal = work.find("goal");
  const std::string* objective = goal && goal->is_object() ? stringOf(*goal, "objective") : nullptr;
  if (!objective || objective->empty()) return "No active goal set for this session.";
  const std::string* status = stringOf(*goal, "status");
  std::vector<const kc::Json*> todos;
  for (const auto& t : todosOf(work))
    if (t.is_object()) todos.push_back(&t);
  auto laneOf = [](const kc::Json& t) {
    const std::string* lane = stringOf(t, "lane");
    return lane ? *lane : std::string("todo");
  };
  auto count = [&](const char* lane) {
    std::int64_t n = 0;
    for (const auto* t : todos) n += laneOf(*t) == lane;
    return std::to_string(n);
  };
  std::vector<std::string> lines;
  lines.push_back("Goal: " + *objective);
  lines.push_back("Status: " + (status ? *status : std::string("active")) + " (rev " + std::to_string(revisionOf(work)) + ")");
  lines.push_back("Lanes: [todo: " + count("todo") + ", in_progress: " + count("in_progress") + ", test: " + count("test") +
                  ", done: " + count("done") + ", rejected: " + count("rejected") + "]");
  for (const auto* t : todos) {
    const std::string* lane = stringOf(*t, "lane");
    if (!lane || *lane != "in_progress") continue;
    if (const std::string* title = stringOf(*t, "title")) lines.push_back("Active: [in_progress] " + *title);
    break;
  }
  std::vector<const kc::Json*> queued;
  for (const auto* t : todos)
    if (laneOf(*t) == "todo") queued.push_back(t);
  if (!queued.empty()) {
    lines.push_back("Queued:");
    for (std::size_t i = 0; i < queued.size() && i < 12; ++i) {
      const std::string* id = stringOf(*queued[i], "id");
      const std::string* title = stringOf(*queued[i], "title");
      const std::string idText = id ? *id : "";
      lines.push_back("- #" + idText + ": " + (title ? *title : idText));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

SnapshotResult showWork(const std::string& occurrenceId, const std::string& requestText,
                        const std::optional<NativeGateClassification>& classification, const IndexedSession& session,
                        std::optional<std::int64_t> capturedAtMs) {
  const std::int64_t captured = capturedAtMs ? *capturedAtMs : gate::nowMillis();
  IndexedSession written = NativeTurnCoordinator::shared().mutateSession(session, [&](IndexedSession current) {
    const kc::Json work = NativeSessionRuntime::foldWork(current.file);
    const std::int64_t revision = revisionOf(work);
    const std::string text = formatWorkSnapshot(work);
    kc::Json data = kc::Json::object();
    data.put("occurrenceId", str(occurrenceId));
    data.put("revision", integer(revision));
    data.put("text", str(text));
    kc::Json snapshot = kc::Json::object();
    snapshot.put("customType", str("kestrum.gate.snapshot"));
    snapshot.put("data", std::move(data));
    current = NativeSessionRuntime::appendEntry(std::move(current), "custom", snapshot);
    kc::Json details = kc::Json::object();
    details.put("gateSnapshot", kc::Json::boolean_value(true));
    details.put("occurrenceId", str(occurrenceId));
    details.put("revision", integer(revision));
    kc::Json message = kc::Json::object();
    message.put("customType", str("Work snapshot"));
    message.put("display", kc::Json::boolean_value(true));
    message.put("content", str(text));
    message.put("details", std::move(details));
    return NativeSessionRuntime::appendEntry(std::move(current), "custom_message", message);
  });
  SnapshotResult result{written, "", 0};
  try {
    const kc::Json work = NativeSessionRuntime::foldWork(written.file);
    result.text = formatWorkSnapshot(work);
    result.revision = revisionOf(work);
  } catch (const std::exception&) {
  }
  if (classification) {
    result.session = recordDecisionOrKeep(occurrenceId, requestText.empty() ? result.text : requestText, *classification,
                                          NativeGateDisposition::showWork, std::nullopt, std::nullopt, captured,
                                          result.session);
  }
  result.session = recordOutcomeOrKeep(occurrenceId, "snapshot",
                                       {.detail = "Current goal and task facts. No work started.", .revision = result.revision},
                                       result.session);
  return result;
}

}  // namespace velinto::native::NativeInputGate
