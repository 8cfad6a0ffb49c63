#include "base/asio_executor.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace base {
namespace {

class IoContextExecutor final : public Executor {
 public:
  explicit IoContextExecutor(boost::asio::io_context& io) : io_(io) {}
  void post(std::function<void()> work) override { boost::asio::post(io_, std::move(work)); }
  bool running_in_this_thread() const override { return io_.get_executor().running_in_this_thread(); }

 private:
  boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<Executor> make_io_context_executor(boost::asio::io_context& io) {
  return std::make_unique<IoContextExecutor>(io);
}

}  // namespace base
