#include "app/conversation/main_timers.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace velinto::conversation {
namespace asio = boost::asio;

namespace {

asio::io_context& timerIo() {
  static asio::io_context* io = [] {
    auto* context = new asio::io_context(1);
    std::thread([context] {
      auto guard = asio::make_work_guard(*context);
      context->run();
    }).detach();
    return context;
  }();
  return *io;
}

class AsioMainTimers final : public MainTimers {
 public:
  explicit AsioMainTimers(base::Executor& main) : gate_(std::make_shared<MainGate>(main)) {}
  ~AsioMainTimers() override { gate_->close(); }

  TaskRef after(std::chrono::milliseconds delay, std::function<void(bool)> fire) override {
    auto task = std::make_shared<ModelTask>();
    struct State {
      asio::steady_timer timer{timerIo()};
      std::atomic<bool> done{false};
      std::function<void(bool)> fire;
      base::CancelToken::Registration hook;
    };
    auto state = std::make_shared<State>();
    state->fire = std::move(fire);
    // Whichever comes first, expiry or cancellation, posts the one call to main.
    auto finish = [state, gate = gate_](bool cancelled) {
      if (state->done.exchange(true)) return;
      gate->post([state, cancelled] {
        auto fire = std::move(state->fire);
        state->hook = {};
        if (fire) fire(cancelled);
      });
    };
    state->timer.expires_after(delay);
    state->timer.async_wait([finish](const boost::system::error_code&) { finish(false); });
    state->hook = task->token().on_cancel([state, finish] {
      finish(true);
      asio::post(timerIo(), [state] { state->timer.cancel(); });
    });
    return task;
  }

 private:
  std::shared_ptr<MainGate> gate_;
};

}  // namespace

std::unique_ptr<MainTimers> makeMainTimers(base::Executor& main) { return std::make_unique<AsioMainTimers>(main); }

}  // namespace velinto::conversation
