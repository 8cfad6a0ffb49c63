#include "base/cancel.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

struct CancelToken::Registration::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  unsigned long next_id = 1;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long running_id = 0;  // the callback cancel() is calling right now
  std::thread::id running_thread;
};

CancelToken::CancelToken() : state_(std::make_shared<Registration::State>()) {}

void CancelToken::cancel() {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->changed.notify_all();
  state_->running_thread = std::this_thread::get_id();
  // Call without the lock so a callback may touch the token; a Registration destroyed
  // meanwhile on another thread waits for its own callback to return.
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto id = it->first;
    auto callback = std::move(it->second);
    state_->callbacks.erase(it);
    state_->running_id = id;
    lock.unlock();
    callback();
    lock.lock();
    state_->running_id = 0;
    state_->changed.notify_all();
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    callback();
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return Registration(state_, id);
}

bool CancelToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->callbacks.erase(id_);
  // Wait out our own callback if another thread is running it, so whatever it captured
  // stays alive until it returns. From inside the callback itself, do not wait.
  state_->changed.wait(lock, [&] {
    return state_->running_id != id_ || state_->running_thread == std::this_thread::get_id();
  });
  lock.unlock();
  state_.reset();
}

}  // namespace base
