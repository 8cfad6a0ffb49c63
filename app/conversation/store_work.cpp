// Store: side answers, the work state of goals and todos, and sprint continuation rows.
#include <algorithm>
#include <climits>

#include "app/conversation/feed_texts.hpp"
#include "app/conversation/json_access.hpp"
#include "app/conversation/store.hpp"

namespace velinto::conversation {

namespace {
std::optional<int> optIntField(const kc::Json* v, std::string_view key) {
  if (auto i = json::optInt(v, key)) return static_cast<int>(*i);
  return std::nullopt;
}
}  // namespace

void Store::writeSideAnswerRow(const SideAnswerItem& item, const std::optional<std::string>& timestamp,
                               std::optional<std::int64_t> timestampMs) {
  ConversationItem row;
  row.id = item.rowId;
  row.timestamp = timestamp ? timestamp : item.timestamp;
  row.role = item;
  row.timestampMs = timestampMs;
  write(std::move(row), item.rowId);
}

std::optional<std::string> Store::sideAnswer(const std::string& id, const std::optional<std::string>& timestamp,
                                             std::optional<std::int64_t> timestampMs,
                                             const std::optional<std::string>& type, const kc::Json* data) {
  const bool isRequest = type == "kestrum.side-answer.request.v1";
  const bool isResult = type == "kestrum.side-answer.result.v1";
  if (!isRequest && !isResult) return std::nullopt;
  const std::string* answerId = json::nonEmptyStr(data, "id");
  if (!data || !data->is_object() || !answerId) return "Side answer entry has no identity";
  if (isRequest) {
    const std::string* question = json::str(data, "question");
    if (!question) return "Side answer request has no question";
    SideAnswerItem item;
    item.rowId = id;
    item.answerId = *answerId;
    item.question = *question;
    if (auto it = sideAnswers.find(*answerId); it != sideAnswers.end()) {
      item.status = it->second.status;
      item.answer = it->second.answer;
      item.error = it->second.error;
      item.responseModel = it->second.responseModel;
      item.elapsedMs = it->second.elapsedMs;
    } else {
      item.status = "queued";
    }
    item.model = json::optStr(data, "model");
    item.omittedInFlight = json::optBool(data, "omittedInFlight").value_or(false);
    item.replyTo = json::optStr(data, "replyTo");
    item.origin = json::optStr(data, "origin").value_or("automatic");
    item.timestamp = timestamp;
    if (auto it = pendingSideAnswers.find(*answerId); it != pendingSideAnswers.end()) {
      item.status = it->second.status;
      item.answer = it->second.answer;
      item.error = it->second.error;
      item.responseModel = it->second.responseModel;
      item.elapsedMs = it->second.elapsedMs;
      pendingSideAnswers.erase(it);
    }
    if (std::find(sideAnswerOrder.begin(), sideAnswerOrder.end(), *answerId) == sideAnswerOrder.end())
      sideAnswerOrder.push_back(*answerId);
    sideAnswers[*answerId] = item;
    writeSideAnswerRow(item, timestamp, timestampMs);
    return std::nullopt;
  }
  const std::string* status = json::str(data, "status");
  const std::string* answer = json::str(data, "answer");
  if (!status || !answer) return "Side answer result has no status or answer";
  SideResult result{*status, *answer, json::optStr(data, "error"), json::optStr(data, "responseModel"),
                    optIntField(data, "elapsedMs")};
  auto it = sideAnswers.find(*answerId);
  if (it == sideAnswers.end()) {
    pendingSideAnswers[*answerId] = std::move(result);
    return std::nullopt;
  }
  SideAnswerItem& item = it->second;
  item.status = result.status;
  item.answer = result.answer;
  item.error = result.error;
  item.responseModel = result.responseModel;
  item.elapsedMs = result.elapsedMs;
  writeSideAnswerRow(item, timestamp, timestampMs);
  return std::nullopt;
}

void Store::applyLiveSideAnswers(const kc::Json& items) {
  for (const kc::Json& e : items.items) {
    const std::string* answerId = json::nonEmptyStr(&e, "id");
    if (!answerId) continue;
    auto found = sideAnswers.find(*answerId);
    const SideAnswerItem* existing = found == sideAnswers.end() ? nullptr : &found->second;
    SideAnswerItem item;
    item.answerId = *answerId;
    item.question = json::optStr(&e, "question").value_or(existing ? existing->question : "");
    if (item.question.empty()) continue;
    item.rowId = existing ? existing->rowId : "side-answer:" + *answerId;
    auto pick = [&](std::string_view key, const std::optional<std::string>& old) {
      auto v = json::optStr(&e, key);
      return v ? v : old;
    };
    item.answer = json::optStr(&e, "answer").value_or(existing ? existing->answer : "");
    item.error = pick("error", existing ? existing->error : std::nullopt);
    item.status = json::optStr(&e, "status").value_or(existing ? existing->status : "running");
    item.model = pick("model", existing ? existing->model : std::nullopt);
    item.responseModel = pick("responseModel", existing ? existing->responseModel : std::nullopt);
    item.replyTo = pick("replyTo", existing ? existing->replyTo : std::nullopt);
    auto elapsed = optIntField(&e, "elapsedMs");
    item.elapsedMs = elapsed ? elapsed : existing ? existing->elapsedMs : std::nullopt;
    item.omittedInFlight = json::optBool(&e, "omittedInFlight").value_or(existing ? existing->omittedInFlight : false);
    item.origin = json::optStr(&e, "origin").value_or(existing ? existing->origin : "automatic");
    item.timestamp = existing ? existing->timestamp : std::nullopt;
    if (std::find(sideAnswerOrder.begin(), sideAnswerOrder.end(), *answerId) == sideAnswerOrder.end())
      sideAnswerOrder.push_back(*answerId);
    sideAnswers[*answerId] = item;
    ConversationItem row;
    row.id = item.rowId;
    row.timestamp = item.timestamp;
    row.role = item;
    write(std::move(row), item.rowId);
  }
}

std::vector<SideAnswerItem> Store::orderedSideAnswers() const {
  std::vector<SideAnswerItem> out;
  for (const auto& id : sideAnswerOrder)
    if (auto it = sideAnswers.find(id); it != sideAnswers.end()) out.push_back(it->second);
  return out;
}

void Store::applyWorkPayload(const kc::Json& payload) {
  const kc::Json* effects = json::arr(&payload, "effects");
  if (effects && std::all_of(effects->items.begin(), effects->items.end(), [](const kc::Json& e) { return e.is_object(); })) {
    for (const kc::Json& e : effects->items) applyWorkEffect(e);
    return;
  }
  applyWorkEffect(payload);
}

void Store::applyWorkEffect(const kc::Json& effect) {
  const std::string* type = json::str(&effect, "type");
  if (!type) return;
  const std::string& t = *type;
  if (t == "goal_created" || t == "goal_replaced") {
    const kc::Json* goal = json::obj(&effect, "goal");
    if (!goal) return;
    if (auto id = json::optStr(goal, "id")) activeGoalID = id;
    if (auto objective = json::optStr(goal, "objective")) activeGoalObjective = objective;
  } else if (t == "goal_updated") {
    if (auto objective = json::optStr(json::obj(&effect, "update"), "objective")) activeGoalObjective = objective;
  } else if (t == "goal_cleared") {
    activeGoalID.reset();
    activeGoalObjective.reset();
    activeTodoLanes.clear();
  } else if (t == "todo_added") {
    const kc::Json* item = json::obj(&effect, "item");
    if (const std::string* id = json::str(item, "id")) activeTodoLanes[*id] = json::optStr(item, "lane").value_or("todo");
  } else if (t == "todo_updated") {
    const std::string* id = json::str(&effect, "itemId");
    auto lane = json::optStr(json::obj(&effect, "update"), "lane");
    if (id && lane) activeTodoLanes[*id] = *lane;
  } else if (t == "todo_removed" || t == "todo_deleted") {
    if (const std::string* id = json::str(&effect, "itemId")) activeTodoLanes.erase(*id);
  } else if (t == "todos_reset" || t == "todos_replaced") {
    activeTodoLanes.clear();
    if (const kc::Json* items = json::arr(&effect, "items"))
      for (const kc::Json& item : items->items)
        if (const std::string* id = json::str(&item, "id")) activeTodoLanes[*id] = json::optStr(&item, "lane").value_or("todo");
  }
}

void Store::recordSprintContinuation(const std::string& id, const std::optional<std::string>& timestamp,
                                     std::optional<std::int64_t> timestampMs, const kc::Json* payload,
                                     const std::optional<std::string>& envelopeText) {
  std::optional<ParsedContinuationEnvelope> envelope;
  if (envelopeText) envelope = parseGoalContinuationEnvelope(*envelopeText);
  SprintBoundary next;
  next.goalID = json::optStr(payload, "goalId");
  if (!next.goalID) next.goalID = activeGoalID;
  next.objective = json::optStr(payload, "objective");
  if (!next.objective && envelope) next.objective = envelope->objective;
  if (!next.objective) next.objective = activeGoalObjective;
  next.epoch = json::optStr(payload, "epoch");
  next.atMs = epochMs(json::member(payload, "at"));
  if (!next.atMs) next.atMs = timestampMs;
  if (envelope) {
    next.doneCount = envelope->doneCount;
    next.totalCount = envelope->totalCount;
    next.inProgressCount = envelope->inProgressCount;
  }
  if (const kc::Json* lanes = json::obj(payload, "laneCounts")) {
    // Lane numbers are clamped so their sums stay within an int.
    auto lane = [&](const char* name) {
      return static_cast<int>(std::clamp<std::int64_t>(json::optNumberAsInt(lanes, name).value_or(0), INT_MIN / 4, INT_MAX / 4));
    };
    next.doneCount = lane("done");
    next.totalCount = lane("todo") + lane("in_progress") + lane("test") + lane("done");
    next.inProgressCount = lane("in_progress") + lane("test");
  } else if (!next.doneCount && !activeTodoLanes.empty()) {
    int total = 0, done = 0, inProgress = 0;
    for (const auto& [todo, lane] : activeTodoLanes) {
      if (lane == "rejected") continue;
      ++total;
      if (lane == "done") ++done;
      if (lane == "in_progress" || lane == "test") ++inProgress;
    }
    next.totalCount = total;
    next.doneCount = done;
    next.inProgressCount = inProgress;
  }
  auto takeNew = [](SprintBoundary& row, const SprintBoundary& n) {
    if (n.goalID) row.goalID = n.goalID;
    if (n.objective) row.objective = n.objective;
    if (n.epoch) row.epoch = n.epoch;
    if (n.atMs) row.atMs = n.atMs;
    if (n.doneCount) row.doneCount = n.doneCount;
    if (n.totalCount) row.totalCount = n.totalCount;
    if (n.inProgressCount) row.inProgressCount = n.inProgressCount;
  };
  auto addSource = [&](SprintBoundary& row) {
    if (std::find(row.sourceEntryIDs.begin(), row.sourceEntryIDs.end(), id) == row.sourceEntryIDs.end())
      row.sourceEntryIDs.push_back(id);
  };
  if (auto found = rowIndex.find(id); found != rowIndex.end()) {
    if (auto* sprint = std::get_if<SprintBoundary>(&rows[found->second].role)) {
      takeNew(*sprint, next);
      addSource(*sprint);
      markMutated(found->second);
      return;
    }
  }
  if (!rows.empty()) {
    if (auto* last = std::get_if<SprintBoundary>(&rows.back().role)) {
      auto compatible = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return !a || !b || *a == *b;
      };
      const bool sameEpoch = last->epoch && next.epoch && *last->epoch == *next.epoch;
      const bool lone = std::find(last->sourceEntryIDs.begin(), last->sourceEntryIDs.end(), id) == last->sourceEntryIDs.end() &&
                        last->sourceEntryIDs.size() == 1 && compatible(last->goalID, next.goalID) &&
                        compatible(last->objective, next.objective);
      if (sameEpoch || lone) {
        SprintBoundary joinedRow = next;
        takeNew(joinedRow, *last);  // the row's own values win; the continuation fills gaps
        joinedRow.key = last->key;
        joinedRow.ordinal = last->ordinal;
        joinedRow.stepCount = last->stepCount;
        joinedRow.durationMs = last->durationMs;
        joinedRow.workerCount = last->workerCount;
        joinedRow.sourceEntryIDs = last->sourceEntryIDs;
        addSource(joinedRow);
        *last = joinedRow;
        ConversationItem& row = rows.back();
        if (std::find(row.foldedIds.begin(), row.foldedIds.end(), id) == row.foldedIds.end()) row.foldedIds.push_back(id);
        const std::size_t index = rows.size() - 1;
        rowIndex[id] = index;
        markMutated(index);
        return;
      }
    }
  }
  ++sprintOrdinalCounter;
  next.key = SprintKey{sessionKey, id};
  next.ordinal = sprintOrdinalCounter;
  next.sourceEntryIDs = {id};
  ConversationItem row;
  row.id = id;
  row.timestamp = timestamp;
  row.role = next;
  row.timestampMs = timestampMs;
  write(std::move(row), id);
}

}  // namespace velinto::conversation
