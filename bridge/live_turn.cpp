#include "bridge/live_turn.hpp"

#include <signal.h>
#include <unistd.h>

namespace bridge {

bool ToolWaiter::complete(std::string text, bool is_error) {
  std::lock_guard lock(mu_);
  if (result_) return false;
  result_ = std::make_pair(std::move(text), is_error);
  cv_.notify_all();
  return true;
}

bool LiveTurn::send_event(TurnEvent ev) {
  std::unique_lock lock(ev_mu_);
  while (!closed_ && events_.size() >= kEventCapacity) {
    bool gone;
    {
      std::lock_guard state(mu);
      gone = aborted;
    }
    if (gone) return false;
    ev_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (closed_) return false;
  events_.push_back(std::move(ev));
  ev_cv_.notify_all();
  return true;
}

std::optional<TurnEvent> LiveTurn::next_event(std::chrono::milliseconds timeout, bool* end) {
  std::unique_lock lock(ev_mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (events_.empty() && !closed_) {
    if (ev_cv_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) {
      if (end) *end = closed_;
      return std::nullopt;
    }
  }
  if (events_.empty()) {
    if (end) *end = true;
    return std::nullopt;
  }
  TurnEvent ev = std::move(events_.front());
  events_.pop_front();
  ev_cv_.notify_all();
  if (end) *end = false;
  return ev;
}

void LiveTurn::push_front_event(TurnEvent ev) {
  std::lock_guard lock(ev_mu_);
  events_.push_front(std::move(ev));
  ev_cv_.notify_all();
}

void LiveTurn::close_events() {
  std::lock_guard lock(ev_mu_);
  closed_ = true;
  ev_cv_.notify_all();
}

void LiveTurn::mark_finished() {
  std::lock_guard lock(fin_mu_);
  finished.store(true);
  fin_cv_.notify_all();
}

bool LiveTurn::wait_finished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(fin_mu_);
  return fin_cv_.wait_until(lock, deadline, [&] { return finished.load(); });
}

void signal_agent_group(pid_t pid, int signal) {
  if (pid <= 0) return;
  if (::killpg(pid, signal) == 0) return;
  pid_t group = ::getpgid(pid);
  if (group > 0 && ::killpg(group, signal) == 0) return;
  ::kill(pid, signal);
}

void abort_live_turn(LiveTurn& turn, const std::string& reason) {
  std::map<std::string, std::shared_ptr<ToolWaiter>> waiters;
  bool was_ended, was_aborted;
  pid_t pid;
  {
    std::lock_guard lock(turn.mu);
    if (!turn.abort_reason) turn.abort_reason = reason;
    was_ended = turn.ended;
    was_aborted = turn.aborted;
    if (!turn.aborted) turn.abort_time = std::chrono::steady_clock::now();
    turn.aborted = true;
    turn.ended = true;
    turn.phase = TurnPhase::aborted;
    waiters.swap(turn.waiters);
    pid = turn.pid;
  }
  for (auto& [id, w] : waiters) w->complete(reason, true);
  if (!was_ended && !was_aborted && pid > 0) signal_agent_group(pid, SIGTERM);
}

}  // namespace bridge
