// A conversation model on an io_context main executor that the test runs, with helpers to
// wait for its callbacks and to bring a projection into a chosen phase.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "app/conversation/conversation_model.hpp"
#include "app/conversation/pi_socket_loader.hpp"
#include "base/asio_executor.hpp"

namespace velinto::conversation::testing {

class ModelFixture {
 public:
  ModelFixture() : main_(base::make_io_context_executor(io_)), timers_(makeMainTimers(*main_)) {
    model_ = std::make_unique<ConversationModel>(*main_, *timers_);
  }

  ConversationModel& model() { return *model_; }
  base::Executor& main() { return *main_; }

  // Runs the main executor until `done` holds or `limit` passes; false on time-out.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void runFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
  }

  // Records every announcement.
  std::vector<ModelField> announced;
  base::Subscription recordAnnouncements() {
    return model_->changed().subscribe([this](ModelField f) { announced.push_back(f); });
  }
  int count(ModelField f) const { return static_cast<int>(std::count(announced.begin(), announced.end(), f)); }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<base::Executor> main_;
  std::unique_ptr<MainTimers> timers_;
  std::unique_ptr<ConversationModel> model_;
};

// The outcome of one awaited request.
struct Awaited {
  bool done = false;
  std::optional<CommandResult> result;
  std::string error;
  ResultCallback callback() {
    return [this](std::optional<CommandResult> r, std::exception_ptr e) {
      done = true;
      result = std::move(r);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          error = x.what();
        }
      }
    };
  }
};

}  // namespace velinto::conversation::testing
