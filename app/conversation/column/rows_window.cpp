#include "app/conversation/column/rows_window.hpp"

#include <algorithm>

#include "app/conversation/text_util.hpp"

namespace velinto::conversation::column {

bool isRealMessage(const ConversationItem& item) {
  if (std::holds_alternative<SideAnswerItem>(item.role)) return true;
  const std::string* text = nullptr;
  if (auto* user = std::get_if<ConversationItem::User>(&item.role)) text = &user->text;
  else if (auto* reply = std::get_if<ConversationItem::Assistant>(&item.role)) text = &reply->text;
  if (!text) return false;
  return !trimmed(*text).empty() || item.hasMedia();
}

int effectiveVisibleLimit(const Items& items, int baseLimit, int minRealMessages) {
  const std::size_t n = items.turnCount();
  const std::size_t base = static_cast<std::size_t>(std::max(baseLimit, 0));
  if (base >= n) return baseLimit;
  if (baseLimit <= 0 && minRealMessages < 1) return 0;
  // Walk back from the end until enough real messages are seen: when that happens inside
  // the last `base` items the base size stands, else the window reaches back to it.
  int seen = 0;
  std::size_t i = n;
  while (i > 0 && seen < minRealMessages) {
    --i;
    if (isRealMessage(items.turn(i))) ++seen;
  }
  const std::size_t reach = n - i;
  return static_cast<int>(std::max(base, reach));
}

namespace {

std::int64_t endCandidate(const ConversationItem& item) {
  return std::max(item.endMs.value_or(0), item.timestampMs.value_or(0));
}

struct Run {
  std::optional<std::int64_t> start;
  std::int64_t end = 0;
  bool ended = false;
  const std::string* target = nullptr;

  void close(std::map<std::string, std::int64_t>& out) const {
    if (start && ended && target && end > *start) out[*target] = end - *start;
  }
};

}  // namespace

std::map<std::string, std::int64_t> runTimes(const Items& items, std::size_t from, bool live,
                                             std::optional<std::size_t> to) {
  std::map<std::string, std::int64_t> out;
  const std::size_t n = items.turnCount();
  if (from >= n) return out;
  // Runs end at the next user item, so only the run open at `from` reaches back further.
  std::size_t begin = from;
  while (begin > 0 && !std::holds_alternative<ConversationItem::User>(items.turn(begin).role)) --begin;

  std::optional<Run> run;
  for (std::size_t i = begin; i < n; ++i) {
    const ConversationItem& item = items.turn(i);
    if (std::holds_alternative<ConversationItem::User>(item.role)) {
      if (run) run->close(out);
      if (to && i >= *to) return out;  // the runs that reach the range are closed
      run = Run{};
      run->start = item.timestampMs;
    }
    if (!run || std::holds_alternative<SprintBoundary>(item.role)) continue;
    auto raise = [&](std::int64_t candidate) {
      if (candidate >= 1 && (!run->ended || candidate > run->end)) {
        run->end = run->ended ? std::max(run->end, candidate) : candidate;
        run->ended = true;
      }
    };
    raise(endCandidate(item));
    if (auto* group = std::get_if<ConversationItem::ActivityGroup>(&item.role)) {
      for (const auto& event : group->events)
        if (auto* tool = std::get_if<ToolEntry>(&event); tool && tool->call.startedAtMs)
          raise(*tool->call.startedAtMs + tool->call.durationMs.value_or(0));
    }
    if (auto* reply = std::get_if<ConversationItem::Assistant>(&item.role); reply && !trimmed(reply->text).empty())
      run->target = &item.id;
  }
  if (run && !live) run->close(out);
  return out;
}

std::optional<std::size_t> RowsWindow::readingIndex(const Items& items) const {
  if (!readingStartId_) return std::nullopt;
  const std::size_t n = items.turnCount();
  if (readingHint_ < n && items.turn(readingHint_).id == *readingStartId_) return readingHint_;
  // Only after history moved the rows: one scan, then the hint holds again.
  for (std::size_t i = 0; i < n; ++i)
    if (items.turn(i).id == *readingStartId_) return readingHint_ = i;
  return std::nullopt;
}

Window RowsWindow::window(const Items& items, const HistoryState& history) const {
  Window w;
  const std::size_t n = items.turnCount();
  const auto limit = static_cast<std::size_t>(std::max(effectiveVisibleLimit(items, visibleLimit_, kMinRealMessages), 0));
  w.hidden = n > limit ? n - limit : 0;
  if (!followsTail_)
    if (auto i = readingIndex(items)) w.hidden = std::min(*i, w.hidden);

  if (w.hidden == 0 && (history.loadingEarlier || (history.hasEarlier && history.canLoadEarlier))) {
    w.top.kind = TopControl::Kind::loadEarlier;
    w.top.label = history.loadingEarlier ? "Loading earlier messages\u2026" : "Load earlier messages";
    w.top.accessibility = history.loadingEarlier ? "Loading earlier messages" : "Load earlier messages";
    w.top.enabled = !history.loadingEarlier;
    w.top.spinner = history.loadingEarlier;
    if (history.error) {
      w.top.message = history.error;
      w.top.messageIsError = true;
    } else if (history.notice) {
      w.top.message = history.notice;
    }
  } else if (w.hidden >= 1) {
    w.top.kind = TopControl::Kind::showEarlier;
    w.top.label = w.hidden == 1 ? "Show 1 earlier message"
                                : "Show " + std::to_string(std::min<std::size_t>(w.hidden, kStep)) +
                                      " earlier messages";
    w.top.accessibility = "Reveals messages already loaded on this branch";
  }
  return w;
}

void RowsWindow::followsTailChanged(bool followsTail, const Items& items, const HistoryState& history) {
  followsTail_ = followsTail;
  readingStartId_.reset();
  if (followsTail) return;
  const Window w = window(items, history);
  if (w.hidden < items.turnCount()) {
    readingStartId_ = items.turn(w.hidden).id;
    readingHint_ = w.hidden;
  }
}

bool RowsWindow::ensure(const std::optional<std::string>& id, const Items& items) {
  if (!id) return false;
  const std::size_t n = items.turnCount();
  for (std::size_t i = 0; i < n; ++i) {
    const ConversationItem& item = items.turn(i);
    if (item.id != *id && std::find(item.foldedIds.begin(), item.foldedIds.end(), *id) == item.foldedIds.end())
      continue;
    const std::size_t wanted = std::min(n - i + kJumpContext, n);
    visibleLimit_ = std::max(visibleLimit_, static_cast<int>(wanted));
    return true;
  }
  return false;
}

std::optional<std::string> RowsWindow::showEarlierPressed(const Items& items, const HistoryState& history) {
  const Window w = window(items, history);
  visibleLimit_ += kStep;
  if (w.hidden < items.turnCount()) return items.turn(w.hidden).id;
  return std::nullopt;
}

RowFacts RowsWindow::facts(const Items& items, const Window&, std::size_t index, const LiveInputs& live,
                           const std::map<std::string, std::int64_t>& runs) {
  RowFacts f;
  const ConversationItem& item = items.turn(index);
  if (auto it = runs.find(item.id); it != runs.end()) f.runMs = it->second;
  if (live.highlightedId)
    f.highlighted = *live.highlightedId == item.id ||
                    std::find(item.foldedIds.begin(), item.foldedIds.end(), *live.highlightedId) != item.foldedIds.end();
  f.isLastInTranscript = index + 1 == items.turnCount();
  if (f.isLastInTranscript) f.liveStatus = live.liveActivityForLastTurn;
  f.isStreamingProse = live.streamingAssistantRowId && *live.streamingAssistantRowId == item.id;
  return f;
}

}  // namespace velinto::conversation::column
