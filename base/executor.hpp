// The main executor: where observable models live and where their changes are announced.
// In the app it is the Qt GUI thread; in tests and command-line programs it is an Asio
// io_context that the test runs (base/asio_executor.hpp).
//
//   void Model::on_result(Data d) {            // called on a worker thread
//     main_->post([this, d = std::move(d)] { apply(d); changed_.emit(); });
//   }
//
// post() may be called from any thread; the work runs later, in posting order, on the
// executor's thread. Work posted after the executor stopped is dropped.
#pragma once

#include <functional>

namespace base {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> work) = 0;
  // True when the caller is on the executor's thread (inside work it runs).
  virtual bool running_in_this_thread() const = 0;
};

}  // namespace base
