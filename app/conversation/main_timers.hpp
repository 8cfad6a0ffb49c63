// Timers and task handles of the conversation model. The model lives on the main executor;
// a timer calls back there exactly once: when it expires, or at once (with `cancelled`
// true) when its task is cancelled first. Sleeps use the monotonic clock.
//
//   auto timers = makeMainTimers(main);
//   auto task = timers->after(4500ms, [](bool cancelled) { if (!cancelled) clear(); });
//   task->cancel();   // the callback runs now, with true
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/cancel.hpp"
#include "base/executor.hpp"

namespace velinto::conversation {

// A running piece of background work of the model, compared by identity.
class ModelTask {
 public:
  void cancel() { token_.cancel(); }
  bool cancelled() const { return token_.cancelled(); }
  const base::CancelToken& token() const { return token_; }

 private:
  base::CancelToken token_;
};
using TaskRef = std::shared_ptr<ModelTask>;

// Posts to the main executor until closed: work handed over from other threads after
// its owner went away is dropped instead of reaching a dead object or executor.
class MainGate {
 public:
  explicit MainGate(base::Executor& main) : main_(&main) {}
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (main_) main_->post(std::move(work));
  }
  void close() {
    std::lock_guard lock(mutex_);
    main_ = nullptr;
  }

 private:
  std::mutex mutex_;
  base::Executor* main_;
};

class MainTimers {
 public:
  virtual ~MainTimers() = default;
  // `fire` runs once on the main executor. Keep the returned task to cancel it.
  virtual TaskRef after(std::chrono::milliseconds delay, std::function<void(bool cancelled)> fire) = 0;
};

// Timers kept on a background I/O thread; callbacks are posted to `main`, which must
// outlive the timers.
std::unique_ptr<MainTimers> makeMainTimers(base::Executor& main);

}  // namespace velinto::conversation
