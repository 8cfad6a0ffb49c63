// TranscriptScroll: whether the transcript stays pinned to its newest row while rows stream
// in, and when the view must scroll to the bottom. The conversation column owns one, feeds
// it the scroll geometry after every change and the phases of the user's gestures, and
// scrolls to the bottom whenever `requests` changes while following and not user-scrolling.
//
//   TranscriptScroll scroll;
//   scroll.observe(before, after);                 // geometry changed
//   scroll.scrollPhaseChanged(ScrollPhase::idle, ScrollPhase::interacting);
//   if (scroll.requests() != seen && scroll.following() && !scroll.userScrolling()) scrollToBottom();
//
// Main executor only. Headless: the view is the window's.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/conversation/observed.hpp"

namespace velinto::conversation {

struct TranscriptMetrics {
  double gap = 0;        // from the bottom of the visible area to the end of the content, >= 0
  double content = 0;    // content height including the bottom inset
  double container = 0;  // height of the visible area
  bool operator==(const TranscriptMetrics&) const = default;
};

enum class ScrollPhase { idle, interacting, decelerating, animating };

class TranscriptScroll {
 public:
  enum class Field { following, requests, interactionRevision, identity, userScrolling, gestureStartGap, latestGap,
                     lastProgrammaticAt };

  static constexpr double kFollowThreshold = 28;
  static constexpr double kLeaveThreshold = 12;
  static constexpr double kCorrectiveGap = 2;
  static constexpr double kSizeTolerance = 0.5;
  static constexpr double kProgrammaticGrace = 0.55;

  // `uptime` gives monotonic seconds; tests pass their own clock.
  explicit TranscriptScroll(std::function<double()> uptime = {});

  base::Signal<Field>& changed() { return changed_; }

 private:
  base::Signal<Field> changed_;

 public:
  Observed<bool, Field> following{changed_, Field::following, true};
  Observed<long, Field> requests{changed_, Field::requests, 0};
  Observed<long, Field> interactionRevision{changed_, Field::interactionRevision, 0};
  Observed<std::string, Field> identity{changed_, Field::identity};
  Observed<bool, Field> userScrolling{changed_, Field::userScrolling, false};
  Observed<std::optional<double>, Field> gestureStartGap{changed_, Field::gestureStartGap};
  Observed<double, Field> latestGap{changed_, Field::latestGap, 0};
  Observed<double, Field> lastProgrammaticAt{changed_, Field::lastProgrammaticAt, 0};

  void identify(const std::string& identity);
  void jump();
  void requestScrollToBottom();
  void observe(const TranscriptMetrics& before, const TranscriptMetrics& after);
  void scrollPhaseChanged(ScrollPhase from, ScrollPhase to);

 private:
  void resetFollowing();
  std::function<double()> uptime_;
};

}  // namespace velinto::conversation
