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

PreparedTranscript composeTranscript(std::vector<ConversationItem> turns, const std::vector<ConversationItem>& live,
                                     bool isWorking, bool hasPending, const std::string& modelLabel) {
  PreparedTranscript out;
  auto status = [&] { return LiveActivityStatus{modelLabel, computeStatusText(live), hasPending}; };
  if (!live.empty() && std::holds_alternative<ConversationItem::ActivityGroup>(live.front().role)) {
    const ConversationItem& first = live.front();
    const auto& liveEvents = std::get<ConversationItem::ActivityGroup>(first.role).events;
    bool toolInFlight = false;
    if (!turns.empty() && std::holds_alternative<ConversationItem::ActivityGroup>(turns.back().role)) {
      ConversationItem& last = turns.back();
      auto& events = std::get<ConversationItem::ActivityGroup>(last.role).events;
      events.insert(events.end(), liveEvents.begin(), liveEvents.end());
      last.foldedIds.push_back(first.id);
      last.foldedIds.insert(last.foldedIds.end(), first.foldedIds.begin(), first.foldedIds.end());
      if (first.usage) last.usage = last.usage ? last.usage->adding(*first.usage) : first.usage;
      for (const auto& e : events)
        if (const auto* t = std::get_if<ToolEntry>(&e); t && isInFlight(t->call.phase)) toolInFlight = true;
    } else {
      turns.push_back(first);
      for (const auto& e : liveEvents)
        if (const auto* t = std::get_if<ToolEntry>(&e); t && isInFlight(t->call.phase)) toolInFlight = true;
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
    if (turns.empty() || !std::holds_alternative<ConversationItem::ActivityGroup>(turns.back().role)) {
      ConversationItem tail;
      tail.id = "live-activity-tail";
      tail.role = ConversationItem::ActivityGroup{};
      turns.push_back(std::move(tail));
    }
  }
  out.turns = std::move(turns);
  return out;
}

void ConversationProjection::prepareForDisplay() {
  if (displayDirty) rebuildCommittedDisplay();
  // Live tool rows are single activity rows; group them so they read as one run.
  std::vector<ConversationItem> items = liveItems();
  displayLiveTurns = grouped(items);
  if (!displayLiveTurns.empty() && displayLiveTurns.front().toolCall()) {
    ConversationItem& first = displayLiveTurns.front();
    ConversationItem group = first;
    group.role = ConversationItem::ActivityGroup{{ToolEntry{first.id, *first.toolCall()}}};
    first = std::move(group);
  }
  const std::string label = currentModel ? currentModel->name : "Assistant";
  preparedLiveTranscript = composeTranscript(displayTurns, displayLiveTurns, busy, hasPendingMessages, label);
}

PreparedTranscript ConversationProjection::mergedTranscript(bool extraBusy, const std::string& fallbackModelName) const {
  const std::string label = currentModel ? currentModel->name : fallbackModelName;
  if (!extraBusy && (currentModel || fallbackModelName == "Assistant")) return preparedLiveTranscript;
  return composeTranscript(displayTurns, displayLiveTurns, extraBusy || busy, hasPendingMessages, label);
}

void ConversationProjection::rebuildCommittedDisplay() {
  const Store& source = (store.rows.empty() && pending) ? *pending : store;
  const auto& rows = source.rows;

  // 1. Grouping: only the last turn when nothing before it changed.
  const bool sameShape = rows.size() == lastGroupedCount &&
                         ((rows.empty() && !lastGroupedLastId) || (!rows.empty() && rows.back().id == lastGroupedLastId));
  if (!forceFullRegroup && !displayTurns.empty() && sameShape) {
    std::size_t r = 0, t = 0;
    for (std::size_t i = rows.size(); i-- > 0;)
      if (rows[i].isUserOrSprint()) {
        r = i;
        break;
      }
    for (std::size_t i = displayTurns.size(); i-- > 0;)
      if (displayTurns[i].isUserOrSprint()) {
        t = i;
        break;
      }
    displayTurns.resize(t);
    auto tail = grouped(rows, r);
    displayTurns.insert(displayTurns.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  } else {
    displayTurns = grouped(rows);
    lastGroupedCount = rows.size();
    lastGroupedLastId = rows.empty() ? std::nullopt : std::optional<std::string>(rows.back().id);
    forceFullRegroup = false;
  }

  // 2. Sprint statistics.
  int counter = 1;
  SprintBoundary* open = nullptr;
  SprintAccumulator acc;
  auto close = [&] {
    if (!open) return;
    open->stepCount = static_cast<int>(acc.toolIds.size());
    open->durationMs = acc.durationMs;
    open->workerCount = static_cast<int>(acc.workerKeys.size());
  };
  for (auto& turn : displayTurns) {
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

  // 3. Row targets, folded ids and navigation entries.
  std::unordered_map<std::string, std::string> targets;
  std::vector<NavigationEntry> nav;
  std::map<std::size_t, std::vector<ActivityEvent>> recorded;
  for (auto& turn : displayTurns) {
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
    targets[turn.id] = turn.id;
    for (const auto& id : ids) targets.emplace(id, turn.id);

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
        appendCoalescedActivityNav(nav, recorded, turn.id, turn.timestamp, events, "activity");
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
      appendCoalescedActivityNav(nav, recorded, turn.id, turn.timestamp,
                                 {NoticeEvent{turn.id, n->title, n->text, turn.timestamp}}, "notice");
    } else if (const auto* c = std::get_if<Checkpoint>(&turn.role)) {
      appendCoalescedActivityNav(nav, recorded, turn.id, turn.timestamp, {CheckpointEvent{turn.id, *c, turn.timestamp}},
                                 "checkpoint");
    } else if (const auto* call = turn.toolCall()) {
      appendCoalescedActivityNav(nav, recorded, turn.id, turn.timestamp, {ToolEntry{turn.id, *call}}, "activity");
    } else if (const auto* g = std::get_if<ConversationItem::ActivityGroup>(&turn.role)) {
      appendCoalescedActivityNav(nav, recorded, turn.id, turn.timestamp, g->events, "activity");
    }
  }
  targetRowByEntryId = std::move(targets);
  navigationEntries = std::move(nav);
  ++navigationRevision;
  displayDirty = false;
}

}  // namespace velinto::conversation
