// CancelToken: a shared flag that long work checks, and that anyone holding a copy can
// raise. Copies share one state; cancellation is one-way and sticky.
//
//   base::CancelToken token;
//   std::thread worker([token] { while (!token.cancelled()) step(); });
//   token.cancel();                       // from any thread
//
// Callbacks registered with on_cancel() run once, on the thread that calls cancel()
// (or at once, on the registering thread, when the token is already cancelled).
// All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

class CancelToken {
 public:
  // Keeps a callback registered while it lives; destroying it unregisters, and waits
  // for the callback to finish if it is running right now on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancelToken;
    struct State;
    Registration(std::shared_ptr<State> state, unsigned long id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    unsigned long id_ = 0;
  };

  CancelToken();

  void cancel();
  bool cancelled() const;

  // Runs `callback` once when the token is cancelled.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // Blocks until cancelled or until `timeout` passes; returns cancelled().
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace base
