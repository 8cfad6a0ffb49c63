// RowsWindow: which of a conversation's prepared items the transcript shows and what the
// controls above them say. The list shows a trailing window of the items (`visibleLimit`,
// grown backwards 30 at a time), keeps the reader's first visible item in view while they
// do not follow the tail, widens the window so a jump target lies inside it, and offers
// either "Load earlier messages" (history still to fetch) or "Show N earlier messages"
// (loaded items hidden above).
//
//   RowsWindow rows;
//   rows.followsTailChanged(false, items);          // the reader scrolled up
//   auto w = rows.window(items, history);           // w.hidden, w.top
//   for (std::size_t i = w.hidden; i < items.turnCount(); ++i) draw(rows.facts(items, w, i, live));
//
// Nothing here walks the whole list per publication: the window, the reading anchor and
// run times touch the shown rows and the run above them. Only a new jump target scans
// the list, once. Main executor only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/conversation/projection.hpp"

namespace velinto::conversation::column {

using Items = PreparedTranscript;

// The items' window size actually used: `baseLimit`, grown backwards until the window
// holds `minRealMessages` real messages (user or assistant text or media, side answers).
int effectiveVisibleLimit(const Items& items, int baseLimit, int minRealMessages);

// Run durations in milliseconds keyed by the item that closes each run (the run's last
// assistant reply with text), for the runs that reach items `from` to `to` (exclusive;
// the end when absent). A run starts at a user item and ends before the next; the last
// run gets no entry while `live`. Walks only those runs, not the whole list.
std::map<std::string, std::int64_t> runTimes(const Items& items, std::size_t from, bool live,
                                             std::optional<std::size_t> to = std::nullopt);

// A real message in the sense of the window: user or assistant text (not blank) or
// media, or a side answer.
bool isRealMessage(const ConversationItem& item);

struct HistoryState {
  bool hasEarlier = false;       // older history exists that is not loaded
  bool loadingEarlier = false;
  bool canLoadEarlier = false;   // the host offers a load
  std::optional<std::string> error, notice;
};

struct TopControl {
  enum class Kind { none, loadEarlier, showEarlier };
  Kind kind = Kind::none;
  std::string label;          // "Load earlier messages", "Show 30 earlier messages", ...
  std::string accessibility;  // label or hint
  bool enabled = true;
  bool spinner = false;       // a small progress indicator before the label
  std::optional<std::string> message;  // the last history load's error or notice
  bool messageIsError = false;
  bool operator==(const TopControl&) const = default;
};

struct Window {
  std::size_t hidden = 0;  // items above the window
  TopControl top;
};

// Per-row facts that need the whole list.
struct RowFacts {
  std::optional<std::int64_t> runMs;
  bool highlighted = false;
  bool isLastInTranscript = false;
  std::optional<LiveActivityStatus> liveStatus;
  bool isStreamingProse = false;
};

class RowsWindow {
 public:
  static constexpr int kStep = 30;
  static constexpr int kJumpContext = 200;
  static constexpr int kMinRealMessages = 2;

  explicit RowsWindow(int visibleLimit = kStep) : visibleLimit_(visibleLimit) {}

  int visibleLimit() const { return visibleLimit_; }
  void setVisibleLimit(int limit) { visibleLimit_ = limit < 0 ? 0 : limit; }
  const std::optional<std::string>& readingStartId() const { return readingStartId_; }
  bool followsTail() const { return followsTail_; }

  Window window(const Items& items, const HistoryState& history) const;

  // The reader left the tail: the first shown item stays shown. Back at the tail: cleared.
  void followsTailChanged(bool followsTail, const Items& items, const HistoryState& history);
  // Widens the window so the item showing `id` (itself or folded into it) and the 200
  // items before it are inside. False when no item shows it.
  bool ensure(const std::optional<std::string>& id, const Items& items);

  // The two buttons: both grow the window by 30. Show-earlier answers the id of the item
  // that was first in the window before (for the host's `revealEarlier`).
  void loadEarlierPressed() { visibleLimit_ += kStep; }
  std::optional<std::string> showEarlierPressed(const Items& items, const HistoryState& history);

  // Facts of row `index` of `window`.
  struct LiveInputs {
    std::optional<std::string> highlightedId;
    std::optional<LiveActivityStatus> liveActivityForLastTurn;
    std::optional<std::string> streamingAssistantRowId;
  };
  static RowFacts facts(const Items& items, const Window& window, std::size_t index, const LiveInputs& live,
                        const std::map<std::string, std::int64_t>& runs);

 private:
  std::optional<std::size_t> readingIndex(const Items& items) const;

  int visibleLimit_;
  bool followsTail_ = true;
  std::optional<std::string> readingStartId_;
  mutable std::size_t readingHint_ = 0;  // where the reading anchor was last found
};

}  // namespace velinto::conversation::column
