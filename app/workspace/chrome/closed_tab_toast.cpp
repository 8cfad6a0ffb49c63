#include "app/workspace/chrome/closed_tab_toast.hpp"

namespace velinto::workspace::chrome {

ClosedTabToastState::ClosedTabToastState(WorkspaceModel& model, Clock clock) : model_(model), clock_(std::move(clock)) {
  offerChanged();
}

void ClosedTabToastState::offerChanged() {
  const auto& offer = model_.undoOffer();
  if (!offer) {
    timedOffer_.reset();
    return;
  }
  // The same offer announced again keeps its timer; another offer gets a full one.
  if (timedOffer_ == offer->id) return;
  timedOffer_ = offer->id;
  deadline_ = clock_() + kLifetime;
}

std::string ClosedTabToastState::label() const {
  const auto& batch = model_.undoBatch();
  if (batch.size() >= 2) return std::to_string(batch.size()) + " tabs";
  return model_.undoOffer() ? model_.undoOffer()->title : std::string();
}

std::optional<std::chrono::milliseconds> ClosedTabToastState::untilExpiry() const {
  if (!timedOffer_ || !shown()) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_());
  return std::max(left, std::chrono::milliseconds(0));
}

void ClosedTabToastState::expireIfDue() {
  if (!timedOffer_ || clock_() < deadline_) return;
  const auto id = *timedOffer_;
  timedOffer_.reset();
  model_.expireUndoOffer(id);  // leaves a newer offer alone
}

void ClosedTabToastState::undo() {
  if (auto offer = model_.undoOffer()) model_.undoClose(*offer);
}

}  // namespace velinto::workspace::chrome
