// An Executor that runs work on a Boost.Asio io_context: the main executor of tests
// and command-line programs. Asio stays out of this header.
//
//   boost::asio::io_context io;
//   auto main = base::make_io_context_executor(io);
//   main->post([] { ... });
//   io.run();
#pragma once

#include "base/executor.hpp"

#include <memory>

namespace boost::asio {
class io_context;
}

namespace base {

// The io_context must outlive the executor and every copy of work posted to it.
std::unique_ptr<Executor> make_io_context_executor(boost::asio::io_context& io);

}  // namespace base
