#include "app/agents/event_stream.hpp"

#include <memory>
#include <thread>

namespace velinto::agents {

std::optional<ACPEvent> ACPEventStream::next() {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return !queue_.empty() || finished_; });
  if (queue_.empty()) return std::nullopt;
  ACPEvent event = std::move(queue_.front());
  queue_.pop_front();
  writable_.notify_all();
  return event;
}

std::optional<ACPEvent> ACPEventStream::nextFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!readable_.wait_for(lock, timeout, [&] { return !queue_.empty() || finished_; }))
    return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  ACPEvent event = std::move(queue_.front());
  queue_.pop_front();
  writable_.notify_all();
  return event;
}

std::optional<ACPEvent> ACPEventStream::tryNext() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  ACPEvent event = std::move(queue_.front());
  queue_.pop_front();
  writable_.notify_all();
  return event;
}

bool ACPEventStream::isFinished() const {
  std::lock_guard lock(mu_);
  return finished_ && queue_.empty();
}

size_t ACPEventStream::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ACPEventStream::yield(ACPEvent event, bool mayWait) {
  std::unique_lock lock(mu_);
  if (mayWait) writable_.wait(lock, [&] { return queue_.size() < capacity_ || finished_; });
  if (finished_) return;
  queue_.push_back(std::move(event));
  readable_.notify_one();
}

void ACPEventStream::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  readable_.notify_all();
  writable_.notify_all();
}

void ACPEventStream::deliverTo(base::Executor& executor,
                               std::function<void(const ACPEvent&)> onEvent,
                               std::function<void()> onFinished) {
  auto handler = std::make_shared<std::function<void(const ACPEvent&)>>(std::move(onEvent));
  std::thread([self = shared_from_this(), &executor, handler, onFinished = std::move(onFinished)] {
    while (auto event = self->next()) {
      executor.post([handler, e = std::move(*event)] { (*handler)(e); });
    }
    if (onFinished) executor.post(onFinished);
  }).detach();
}

}  // namespace velinto::agents
