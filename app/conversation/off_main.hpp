// The model's one way to run blocking work: on a worker thread, with the value or error
// handed back on main while the model lives. Included by the model's .cpp files only.
#pragma once

#include <thread>

#include "app/conversation/conversation_model.hpp"

namespace velinto::conversation {

template <typename T>
void ConversationModel::offMain(std::function<T()> work, std::function<void(std::optional<T>, std::exception_ptr)> then) {
  std::weak_ptr<bool> alive = alive_;
  auto mainGate = gate_;
  std::thread([alive, mainGate, work = std::move(work), then = std::move(then)]() mutable {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value = work();
    } catch (...) {
      error = std::current_exception();
    }
    mainGate->post([alive, then = std::move(then), value = std::move(value), error]() mutable {
      if (alive.expired()) return;
      then(std::move(value), error);
    });
  }).detach();
}

}  // namespace velinto::conversation
