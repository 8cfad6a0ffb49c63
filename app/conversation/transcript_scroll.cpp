#include "app/conversation/transcript_scroll.hpp"

#include <chrono>
#include <cmath>

namespace velinto::conversation {

TranscriptScroll::TranscriptScroll(std::function<double()> uptime) : uptime_(std::move(uptime)) {
  if (!uptime_)
    uptime_ = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

void TranscriptScroll::identify(const std::string& id) {
  if (id == identity()) return;
  identity.set(id);
  resetFollowing();
}

void TranscriptScroll::jump() { resetFollowing(); }

void TranscriptScroll::resetFollowing() {
  following.set(true);
  userScrolling.set(false);
  gestureStartGap.set(std::nullopt);
  requestScrollToBottom();
}

void TranscriptScroll::requestScrollToBottom() {
  lastProgrammaticAt.set(uptime_());
  requests.mutate([](long& r) { ++r; });
}

void TranscriptScroll::observe(const TranscriptMetrics& before, const TranscriptMetrics& after) {
  latestGap.set(after.gap);
  const double now = uptime_();
  if (userScrolling()) {
    const double start = gestureStartGap().value_or(before.gap);
    if (start + kLeaveThreshold < after.gap || before.gap + kLeaveThreshold < after.gap) {
      following.set(false);
    } else if (after.gap <= kFollowThreshold && after.gap <= before.gap) {
      following.set(true);
    }
    return;
  }
  if (following()) {
    const bool changed = now - lastProgrammaticAt() < kProgrammaticGrace ||
                         after.container < before.container - kSizeTolerance ||
                         before.content + kSizeTolerance < after.content;
    if (changed || !(after.gap > before.gap + kLeaveThreshold)) {
      if (after.gap > kCorrectiveGap && (after.gap > kFollowThreshold || changed)) requestScrollToBottom();
      return;
    }
    // Moved away from the bottom by something other than a gesture.
    following.set(false);
    return;
  }
  if (std::abs(after.content - before.content) < kSizeTolerance && after.gap <= kFollowThreshold &&
      std::abs(after.container - before.container) < kSizeTolerance && after.gap < before.gap)
    following.set(true);
}

void TranscriptScroll::scrollPhaseChanged(ScrollPhase, ScrollPhase to) {
  switch (to) {
    case ScrollPhase::idle:
      userScrolling.set(false);
      gestureStartGap.set(std::nullopt);
      if (latestGap() <= kFollowThreshold) following.set(true);
      break;
    case ScrollPhase::interacting:
      userScrolling.set(true);
      gestureStartGap.set(latestGap());
      interactionRevision.mutate([](long& r) { ++r; });
      break;
    case ScrollPhase::decelerating:
      if (!following()) userScrolling.set(true);
      break;
    case ScrollPhase::animating:
      break;
  }
}

}  // namespace velinto::conversation
