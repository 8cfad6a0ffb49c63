// ConversationProjection: display preparation. Committed rows become grouped display
// turns with sprint statistics, row targets and the navigation list; the live rows are
// composed with them into the transcript the views draw.
#include <unordered_set>

#include "app/conversation/display_rows.hpp"
#include "app/conversation/projection.hpp"
#include "app/conversation/text_util.hpp"

namespace velinto::conversation {

namespace {
const char kEllipsis[] = "\xE2\x80\xA6";

struct SprintAccumulator {
  std::unordered_set<std::string> toolIds;
  std::int64_t durationMs = 0;
  std::unordered_set<std::string> workerKeys;
  void addCall(const std::string& id, const ToolCall& call) {
    if (toolIds.insert(id).second) durationMs += std::max<std::int64_t>(0, call.durationMs.value_or(0));
    if (call.worker) workerKeys.insert(call.worker->workerKey());
  }
};

void addWorkerAliases(const ChildWorkerSummary& w, std::unordered_set<std::string>& ids) {
  ids.insert(w.handle);
  if (w.childSessionID) ids.insert(*w.childSessionID);
}

void addResultIds(const Store& source, const std::string& callId, std::unordered_set<std::string>& ids) {
  if (auto it = source.resultEntryIdsByCallId.find(callId); it != source.resultEntryIdsByCallId.end())
    ids.insert(it->second.begin(), it->second.end());
}

void fillFromSummary(NavigationEntry& e, const ActivitySummary& s) {
  e.title = s.title;
  e.symbol = s.symbol;
  e.toolCount = s.toolCount;
  e.errorCount = s.errorCount;
  e.interruptedCount = s.interruptedCount;
  e.noticeCount = s.noticeCount;
  e.checkpointCount = s.checkpointCount;
  e.durationMs = s.durationMs;
}

// Consecutive activity turns share one navigation entry, restarting after each message
// or sprint.
void appendCoalescedActivityNav(std::vector<NavigationEntry>& nav, std::map<std::size_t, std::vector<ActivityEvent>>& recorded,
                                const std::string& id, const std::optional<std::string>& timestamp,
                                const std::vector<ActivityEvent>& events, const std::string& fallbackKind) {
  if (events.empty()) return;
  if (!nav.empty() && !nav.back().isMessage && nav.back().kind != "sprint") {
    auto it = recorded.find(nav.size() - 1);
    if (it != recorded.end()) {
      it->second.insert(it->second.end(), events.begin(), events.end());
      NavigationEntry& e = nav.back();
      if (!e.timestamp) e.timestamp = timestamp;
      e.kind = "activity";
      e.isUser = false;
      e.isMessage = false;
      fillFromSummary(e, summarizeActivity(it->second));
      return;
    }
  }
  NavigationEntry e;
  e.id = id;
  e.timestamp = timestamp;
  e.kind = fallbackKind;
  fillFromSummary(e, summarizeActivity(events));
  recorded[nav.size()] = events;
  nav.push_back(std::move(e));
}
}  // namespace

std::string computeStatusText(const std::vector<ConversationItem>& liveTurns) {
  for (std::size_t i = liveTurns.size(); i-- > 0;) {
    const ConversationItem& turn = liveTurns[i];
    if (const auto* a = std::get_if<ConversationItem::Assistant>(&turn.role)) {
      for (std::size_t k = a->tools.size(); k-- > 0;)
        if (isInFlight(a->tools[k].call.phase)) return "Running " + a->tools[k].call.name + kEllipsis;
      if (!trimmed(a->text).empty()) return std::string("Writing response") + kEllipsis;
    } else if (const auto* g = std::get_if<ConversationItem::ActivityGroup>(&turn.role)) {
      for (std::size_t k = g->events.size(); k-- > 0;)
        if (const auto* t = std::get_if<ToolEntry>(&g->events[k]); t && isInFlight(t->call.phase))
          return "Running " + (t->call.name.empty() ? std::string("tool") : t->call.name) + kEllipsis;
    }
  }
  return std::string("Thinking") + kEllipsis;
}

std::size_t PreparedTranscript::turnCount() const {
  std::size_t n = committed ? committed->size() : 0;
  return n + appended.size();
}

const ConversationItem& PreparedTranscript::turn(std::size_t index) const {
  const std::size_t n = committed ? committed->size() : 0;
  if (index < n) return (mergedLast && index + 1 == n) ? *mergedLast : (*committed)[index];
  return appended[index - n];
}

std::vector<ConversationItem> PreparedTranscript::turns() const {
  std::vector<ConversationItem> out;
  out.reserve(turnCount());
  for (std::size_t i = 0; i < turnCount(); ++i) out.push_back(turn(i));
  return out;
}

PreparedTranscript composeTranscript(std::shared_ptr<const std::vector<ConversationItem>> turns,
                                     const std::vector<ConversationItem>& live, bool isWorking, bool hasPending,
                                     const std::string& modelLabel) {
  PreparedTranscript out;
  out.committed = std::move(turns);
  const ConversationItem* last = out.committed && !out.committed->empty() ? &out.committed->back() : nullptr;
  const bool lastIsGroup = last && std::holds_alternative<ConversationItem::ActivityGroup>(last->role);
  auto status = [&] { return LiveActivityStatus{modelLabel, computeStatusText(live), hasPending}; };
  auto anyInFlight = [](const std::vector<ActivityEvent>& events) {
    for (const auto& e : events)
      if (const auto* t = std::get_if<ToolEntry>(&e); t && isInFlight(t->call.phase)) return true;
    return false;
  };
  if (!live.empty() && std::holds_alternative<ConversationItem::ActivityGroup>(live.front().role)) {
    const ConversationItem& first = live.front();
    const auto& liveEvents = std::get<ConversationItem::ActivityGroup>(first.role).events;
    // Only the live group's own tools count: a committed call left "running" must not
    // keep the status line up once the agent is idle.
    const bool toolInFlight = anyInFlight(liveEvents);
    if (lastIsGroup) {
      ConversationItem merged = *last;
      auto& events = std::get<ConversationItem::ActivityGroup>(merged.role).events;
      events.insert(events.end(), liveEvents.begin(), liveEvents.end());
      merged.foldedIds.push_back(first.id);
      merged.foldedIds.insert(merged.foldedIds.end(), first.foldedIds.begin(), first.foldedIds.end());
      if (first.usage) merged.usage = merged.usage ? merged.usage->adding(*first.usage) : first.usage;
      out.mergedLast = std::move(merged);
    } else {
      out.appended.push_back(first);
    }
    out.trailingLiveProseTurns.assign(live.begin() + 1, live.end());
    if (!out.trailingLiveProseTurns.empty()) {
      out.streamingProseId = out.trailingLiveProseTurns.back().id;
    } else if (isWorking || hasPending || toolInFlight) {
      out.liveActivityOnLast = status();
    }
  } else if (!live.empty()) {
    out.trailingLiveProseTurns = live;
    out.streamingProseId = live.back().id;
  } else if (isWorking || hasPending) {
    out.liveActivityOnLast = status();
    if (!lastIsGroup) {
      ConversationItem tail;
      tail.id = "live-activity-tail";
      tail.role = ConversationItem::ActivityGroup{};
      out.appended.push_back(std::move(tail));
    }
  }
  return out;
}

const std::vector<ConversationItem>& ConversationProjection::displayTurns() const {
  static const std::vector<ConversationItem> kNone;
  return displayTurns_ ? *displayTurns_ : kNone;
}

std::vector<ConversationItem>& ConversationProjection::mutableDisplayTurns() {
  if (!displayTurns_) {
    displayTurns_ = std::make_shared<std::vector<ConversationItem>>();
  } else if (displayTurns_.use_count() > 1) {
    displayTurns_ = std::make_shared<std::vector<ConversationItem>>(*displayTurns_);  // a published copy holds it
  }
  return *displayTurns_;
}

void ConversationProjection::prepareForDisplay() {
  if (displayDirty) {
    preparedLiveTranscript.committed.reset();  // so the rebuild can change the turns in place
    rebuildCommittedDisplay();
  }
  // Live tool rows are single activity rows; the first becomes a group so a run of live
  // activity reads as one.
  displayLiveTurns = grouped(liveItems());
  if (!displayLiveTurns.empty() && displayLiveTurns.front().toolCall()) {
    ConversationItem& first = displayLiveTurns.front();
    ConversationItem group = first;
    group.role = ConversationItem::ActivityGroup{{ToolEntry{first.id, *first.toolCall()}}};
    first = std::move(group);
  }
  const std::string label = currentModel ? currentModel->name : "Assistant";
  if (!displayTurns_) displayTurns_ = std::make_shared<std::vector<ConversationItem>>();
  preparedLiveTranscript = composeTranscript(displayTurns_, displayLiveTurns, busy, hasPendingMessages, label);
}

PreparedTranscript ConversationProjection::mergedTranscript(bool extraBusy, const std::string& fallbackModelName) const {
  const std::string label = currentModel ? currentModel->name : fallbackModelName;
  if (!extraBusy && (currentModel || fallbackModelName == "Assistant")) return preparedLiveTranscript;
  return composeTranscript(displayTurns_, displayLiveTurns, extraBusy || busy, hasPendingMessages, label);
}

void ConversationProjection::rebuildCommittedDisplay() {
  const Store& source = (store.rows.empty() && pending) ? *pending : store;
  const auto& rows = source.rows;
  std::vector<ConversationItem>& turns = mutableDisplayTurns();

  // 1. Grouping. When nothing before the last user or sprint row changed (same rows, or
  // rows only appended after the last one grouped), only that last turn is regrouped:
  // activity never groups across a user or sprint row, so the result is the same.
  const bool prefixKept = lastGroupedCount > 0 && rows.size() >= lastGroupedCount &&
                          rows[lastGroupedCount - 1].id == lastGroupedLastId;
  const bool unchangedEmpty = rows.empty() && lastGroupedCount == 0 && !lastGroupedLastId;
  std::size_t regroupedFrom = 0;
  if (!forceFullRegroup && !turns.empty() && (prefixKept || unchangedEmpty)) {
    std::size_t r = 0, t = 0;
    for (std::size_t i = lastGroupedCount; i-- > 0;)
      if (rows[i].isUserOrSprint()) {
        r = i;
        break;
      }
    for (std::size_t i = turns.size(); i-- > 0;)
      if (turns[i].isUserOrSprint()) {
        t = i;
        break;
      }
    turns.resize(t);
    auto tail = grouped(rows, r);
    turns.insert(turns.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    regroupedFrom = t;
  } else {
    turns = grouped(rows);
    forceFullRegroup = false;
  }
  lastGroupedCount = rows.size();
  lastGroupedLastId = rows.empty() ? std::nullopt : std::optional<std::string>(rows.back().id);

  // 2. Sprint statistics (one pass, no allocation before the first sprint).
  int counter = 1;
  SprintBoundary* open = nullptr;
  SprintAccumulator acc;
  auto close = [&] {
    if (!open) return;
    open->stepCount = static_cast<int>(acc.toolIds.size());
    open->durationMs = acc.durationMs;
    open->workerCount = static_cast<int>(acc.workerKeys.size());
  };
  std::optional<std::size_t> sprintBeforeTail;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    auto& turn = turns[i];
    if (auto* sprint = std::get_if<SprintBoundary>(&turn.role)) {
      close();
      if (!sprint->ordinal) {
        sprint->ordinal = counter++;
      } else {
        counter = *sprint->ordinal + 1;
      }
      if (!sprint->objective && liveWork && liveWork->goal && (!sprint->goalID || *sprint->goalID == liveWork->goal->id))
        sprint->objective = liveWork->goal->objective;
      open = sprint;
      acc = {};
      if (i < regroupedFrom) sprintBeforeTail = i;
      continue;
    }
    if (!open) continue;
    if (const auto* a = std::get_if<ConversationItem::Assistant>(&turn.role)) {
      for (const auto& tool : a->tools) acc.addCall(tool.id, tool.call);
    } else if (const auto* call = turn.toolCall()) {
      acc.addCall(turn.id, *call);
    } else if (const auto* g = std::get_if<ConversationItem::ActivityGroup>(&turn.role)) {
      for (const auto& e : g->events) {
        if (const auto* t = std::get_if<ToolEntry>(&e)) acc.addCall(t->id, t->call);
        if (const auto* w = std::get_if<ChildWorkerSummary>(&e)) acc.workerKeys.insert(w->workerKey());
      }
    }
  }
  close();

  // 3. Row targets, folded ids and navigation entries: from the checkpoint when the
  // regroup kept everything before it, else from the top.
  std::size_t from = 0;
  if (regroupedFrom > 0 && navCheckpoint_.turnIndex == regroupedFrom) {
    from = regroupedFrom;
    navigationEntries.resize(navCheckpoint_.entryCount);
    navEvents_.erase(navEvents_.lower_bound(navCheckpoint_.entryCount), navEvents_.end());
    for (auto it = navCheckpoint_.tailTargets.rbegin(); it != navCheckpoint_.tailTargets.rend(); ++it) {
      if (it->second) targetRowByEntryId[it->first] = *it->second;
      else targetRowByEntryId.erase(it->first);
    }
    // The sprint open at the checkpoint counts the tail's steps: refresh its entry.
    if (sprintBeforeTail) {
      const auto& sprint = std::get<SprintBoundary>(turns[*sprintBeforeTail].role);
      for (std::size_t k = navigationEntries.size(); k-- > 0;)
        if (navigationEntries[k].id == turns[*sprintBeforeTail].id && navigationEntries[k].kind == "sprint") {
          navigationEntries[k].toolCount = sprint.stepCount;
          navigationEntries[k].durationMs = sprint.durationMs > 0 ? std::optional(sprint.durationMs) : std::nullopt;
          break;
        }
    }
  } else {
    navigationEntries.clear();
    navEvents_.clear();
    targetRowByEntryId.clear();
  }
  rebuildNavigation(from, source);
  ++navigationRevision;
  displayDirty = false;
}

void ConversationProjection::rebuildNavigation(std::size_t from, const Store& source) {
  std::vector<ConversationItem>& turns = *displayTurns_;
  std::size_t lastTurnStart = 0;
  for (std::size_t i = turns.size(); i-- > 0;)
    if (turns[i].isUserOrSprint()) {
      lastTurnStart = i;
      break;
    }
  if (lastTurnStart < from) lastTurnStart = from;
  navCheckpoint_ = {};
  auto& nav = navigationEntries;
  for (std::size_t index = from; index < turns.size(); ++index) {
    ConversationItem& turn = turns[index];
    // A checkpoint only where the turn starts an entry of its own, so no later activity
    // coalesces into an entry before it.
    if (index == lastTurnStart && lastTurnStart > 0 &&
        (std::holds_alternative<SprintBoundary>(turn.role) || !turn.navigationTitle().empty())) {
      navCheckpoint_.turnIndex = index;
      navCheckpoint_.entryCount = nav.size();
    }
    const bool inTail = navCheckpoint_.turnIndex != SIZE_MAX;
    std::unordered_set<std::string> ids(turn.foldedIds.begin(), turn.foldedIds.end());
    if (const auto* a = std::get_if<ConversationItem::Assistant>(&turn.role)) {
      for (const auto& tool : a->tools) {
        ids.insert(tool.id);
        addResultIds(source, tool.id, ids);
        if (tool.call.worker) addWorkerAliases(*tool.call.worker, ids);
      }
    } else if (const auto* sprint = std::get_if<SprintBoundary>(&turn.role)) {
      ids.insert(sprint->key.session.sessionID + ":" + sprint->key.openingEntryID);
      ids.insert(sprint->key.openingEntryID);
      ids.insert(sprint->sourceEntryIDs.begin(), sprint->sourceEntryIDs.end());
    } else if (turn.toolCall()) {
      addResultIds(source, turn.id, ids);
    } else if (const auto* g = std::get_if<ConversationItem::ActivityGroup>(&turn.role)) {
      for (const auto& e : g->events) {
        if (const auto* t = std::get_if<ToolEntry>(&e)) {
          ids.insert(t->id);
          addResultIds(source, t->id, ids);
          if (t->call.worker) addWorkerAliases(*t->call.worker, ids);
        } else if (const auto* w = std::get_if<ChildWorkerSummary>(&e)) {
          addWorkerAliases(*w, ids);
        } else if (const auto* th = std::get_if<ThinkingEvent>(&e)) {
          ids.insert(th->id);
        } else if (const auto* n = std::get_if<NoticeEvent>(&e)) {
          ids.insert(n->id);
        } else if (const auto* c = std::get_if<CheckpointEvent>(&e)) {
          ids.insert(c->id);
        } else if (const auto* er = std::get_if<ErrorEvent>(&e)) {
          ids.insert(er->id);
        }
      }
    }
    ids.erase(turn.id);
    if (ids.size() != turn.foldedIds.size()) turn.foldedIds.assign(ids.begin(), ids.end());
    // A later turn overwrites an earlier one's target for the same id.
    auto target = [&](const std::string& key) {
      auto [it, added] = targetRowByEntryId.try_emplace(key, turn.id);
      if (inTail) navCheckpoint_.tailTargets.emplace_back(key, added ? std::nullopt : std::optional(it->second));
      if (!added) it->second = turn.id;
    };
    target(turn.id);
    for (const auto& id : ids) target(id);

    // Navigation entry of the turn.
    if (std::holds_alternative<ConversationItem::User>(turn.role)) {
      std::string title = turn.navigationTitle();
      if (!title.empty()) {
        NavigationEntry e;
        e.id = turn.id;
        e.title = title;
        e.timestamp = turn.timestamp;
        e.isUser = true;
        e.kind = "user";
        e.symbol = "person.fill";
        e.isMessage = true;
        nav.push_back(std::move(e));
      }
    } else if (const auto* a = std::get_if<ConversationItem::Assistant>(&turn.role)) {
      std::vector<ActivityEvent> events;
      for (const auto& tool : a->tools) events.emplace_back(tool);
      const bool hasError = a->error && !a->error->empty();
      if (!hasError && trimmed(a->text).empty() && !turn.hasMedia()) {
        appendCoalescedActivityNav(nav, navEvents_, turn.id, turn.timestamp, events, "activity");
      } else if (std::string title = turn.navigationTitle(); !title.empty()) {
        ActivitySummary s = summarizeActivity(events);
        NavigationEntry e;
        e.id = turn.id;
        e.title = title;
        e.timestamp = turn.timestamp;
        e.kind = a->model ? *a->model : "assistant";
        e.symbol = hasError ? "exclamationmark.circle" : "sparkles";
        e.isMessage = true;
        e.toolCount = s.toolCount;
        e.interruptedCount = s.interruptedCount;
        e.durationMs = s.durationMs;
        e.errorCount = s.errorCount + (hasError ? 1 : 0);
        nav.push_back(std::move(e));
      }
    } else if (const auto* side = std::get_if<SideAnswerItem>(&turn.role)) {
      NavigationEntry e;
      e.id = turn.id;
      e.title = plainSidebarText(side->question, 88);
      if (e.title.empty()) e.title = side->question;
      e.timestamp = turn.timestamp;
      e.kind = "sideAnswer";
      e.symbol = "bubble.left.and.bubble.right.fill";
      e.isMessage = true;
      nav.push_back(std::move(e));
    } else if (const auto* sprint = std::get_if<SprintBoundary>(&turn.role)) {
      NavigationEntry e;
      e.id = turn.id;
      e.title = sprint->ordinal ? "Sprint " + std::to_string(*sprint->ordinal) : "Sprint";
      if (sprint->objective) {
        std::string plain = plainSidebarText(*sprint->objective, 72);
        if (!plain.empty()) e.title += " \xC2\xB7 " + plain;
      }
      e.timestamp = turn.timestamp;
      e.kind = "sprint";
      e.symbol = "flag";
      e.toolCount = sprint->stepCount;
      if (sprint->durationMs > 0) e.durationMs = sprint->durationMs;
      nav.push_back(std::move(e));
    } else if (const auto* n = std::get_if<ConversationItem::Notice>(&turn.role)) {
      appendCoalescedActivityNav(nav, navEvents_, turn.id, turn.timestamp,
                                 {NoticeEvent{turn.id, n->title, n->text, turn.timestamp}}, "notice");
    } else if (const auto* c = std::get_if<Checkpoint>(&turn.role)) {
      appendCoalescedActivityNav(nav, navEvents_, turn.id, turn.timestamp, {CheckpointEvent{turn.id, *c, turn.timestamp}},
                                 "checkpoint");
    } else if (const auto* call = turn.toolCall()) {
      appendCoalescedActivityNav(nav, navEvents_, turn.id, turn.timestamp, {ToolEntry{turn.id, *call}}, "activity");
    } else if (const auto* g = std::get_if<ConversationItem::ActivityGroup>(&turn.role)) {
      appendCoalescedActivityNav(nav, navEvents_, turn.id, turn.timestamp, g->events, "activity");
    }
  }
}

}  // namespace velinto::conversation
