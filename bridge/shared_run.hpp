// One run of a piece of blocking work shared by every caller that asks for it while it
// runs: forty concurrent health checks run the agent's probes once between them, not forty
// times. A caller that arrives after the run finished starts the next one.
//
//   SharedRun<json::object> health;
//   auto report = health.run([&] { return build_report(); });
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace bridge {

template <typename T>
class SharedRun {
 public:
  // The result of `work`, run now or by the caller that started the run in progress; an
  // exception from the work reaches every caller of that run.
  T run(const std::function<T()>& work) {
    std::shared_ptr<Run> current;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (!running_) {
        running_ = std::make_shared<Run>();
        mine = true;
      }
      current = running_;
    }
    if (mine) {
      try {
        current->result = work();
      } catch (...) {
        current->error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        running_.reset();
      }
      {
        std::lock_guard lock(current->mu);
        current->done = true;
      }
      current->cv.notify_all();
    } else {
      std::unique_lock lock(current->mu);
      current->cv.wait(lock, [&] { return current->done; });
    }
    if (current->error) std::rethrow_exception(current->error);
    return *current->result;
  }

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> result;
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::shared_ptr<Run> running_;
};

}  // namespace bridge
