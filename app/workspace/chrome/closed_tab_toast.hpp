// The closed-tab toast's state: what it says ("<title>" or "3 tabs" for a batch) and the
// 5-second timer that withdraws the model's undo offer. The timer restarts for every new
// offer and withdraws only the offer it was started for. Time comes from the caller's
// clock; the widget asks `untilExpiry` how long to wait and then calls `expireIfDue`.
//
//   chrome::ClosedTabToastState toast(model, clock);
//   toast.offerChanged();                        // on Field::undoOffer
//   if (toast.shown()) label = toast.label();
//   toast.expireIfDue();                         // when the widget's timer fires
#pragma once

#include "app/workspace/chrome/agent_lookups.hpp"
#include "app/workspace/workspace_model.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace velinto::workspace::chrome {

class ClosedTabToastState {
 public:
  static constexpr std::chrono::seconds kLifetime{5};
  ClosedTabToastState(WorkspaceModel& model, Clock clock = steadyClock());

  // Call when the model's undo offer changed: a new offer starts its own 5 seconds.
  void offerChanged();
  bool shown() const { return model_.undoOffer().has_value(); }
  // The tab's title, or "<n> tabs" when the last close closed two or more together.
  std::string label() const;
  // Time left of the current offer; none when nothing is offered.
  std::optional<std::chrono::milliseconds> untilExpiry() const;
  // Withdraws the offer when its 5 seconds have passed and it is still the same offer.
  void expireIfDue();
  // "Undo": reopens the offered tab (or its batch).
  void undo();

 private:
  WorkspaceModel& model_;
  Clock clock_;
  std::optional<base::Uuid> timedOffer_;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace velinto::workspace::chrome
