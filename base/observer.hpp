// Change announcements: a model owns a Signal and emits it; each subscriber keeps the
// Subscription it got back, and dropping that Subscription unsubscribes.
//
//   class Transcript { public:
//     base::Subscription on_changed(std::function<void()> f) { return changed_.subscribe(std::move(f)); }
//    private: base::Signal<> changed_; };
//   sub_ = transcript.on_changed([this] { update(); });
//
// emit() calls the subscribers in subscription order on the calling thread (the model's
// executor). A callback may subscribe or unsubscribe anyone, itself included: a
// subscriber removed during an emit is not called after its removal, one added during
// an emit is first called on the next emit. A Subscription may outlive its Signal.
// subscribe, unsubscribe and emit are safe from any thread; callbacks run unlocked.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  Subscription(Subscription&& o) noexcept : unsubscribe_(std::exchange(o.unsubscribe_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      unsubscribe_ = std::exchange(o.unsubscribe_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto f = std::exchange(unsubscribe_, nullptr)) f();
  }
  explicit operator bool() const { return static_cast<bool>(unsubscribe_); }

 private:
  std::function<void()> unsubscribe_;
};

template <typename... Args>
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Subscription subscribe(std::function<void(Args...)> callback) {
    auto slot = std::make_shared<Slot>(Slot{std::move(callback), true});
    {
      std::lock_guard lock(state_->mutex);
      state_->slots.push_back(slot);
    }
    std::weak_ptr<State> weak_state = state_;
    std::weak_ptr<Slot> weak_slot = slot;
    return Subscription([weak_state, weak_slot] {
      auto state = weak_state.lock();
      auto slot = weak_slot.lock();
      if (!state || !slot) return;
      std::lock_guard lock(state->mutex);
      slot->active = false;
      std::erase(state->slots, slot);
    });
  }

  void emit(const Args&... args) const {
    std::vector<std::shared_ptr<Slot>> snapshot;
    {
      std::lock_guard lock(state_->mutex);
      snapshot = state_->slots;
    }
    for (const auto& slot : snapshot) {
      bool active;
      {
        std::lock_guard lock(state_->mutex);
        active = slot->active;
      }
      if (active) slot->callback(args...);
    }
  }

  size_t subscriber_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->slots.size();
  }

 private:
  struct Slot {
    std::function<void(Args...)> callback;
    bool active;
  };
  struct State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Slot>> slots;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace base
