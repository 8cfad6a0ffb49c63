// The event stream: order, finishing, the bound on waiting events, and delivery on the
// main executor.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <thread>

#include "app/agents/event_stream.hpp"
#include "base/asio_executor.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;

ACPEvent text(std::string t) { return ACPEvent{ACPEvent::TextDelta{std::move(t)}}; }

TEST(EventStream, KeepsOrderAndDrainsAfterFinish) {
  auto stream = std::make_shared<ACPEventStream>();
  stream->yield(text("a"));
  stream->yield(text("b"));
  stream->finish();
  stream->yield(text("dropped"));
  EXPECT_EQ(describe(*stream->next()), "textDelta(a)");
  EXPECT_EQ(describe(*stream->next()), "textDelta(b)");
  EXPECT_FALSE(stream->next());
  EXPECT_TRUE(stream->isFinished());
}

TEST(EventStream, AReaderWaitsForRoomButClientCallsNeverDo) {
  auto stream = std::make_shared<ACPEventStream>(2);
  stream->yield(text("1"), true);
  stream->yield(text("2"), true);
  stream->yield(text("3"), false);  // an operation on the consumer's thread: never blocks
  std::atomic<bool> pushed{false};
  std::thread reader([&] {
    stream->yield(text("4"), true);
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  stream->next();
  stream->next();
  reader.join();
  EXPECT_TRUE(pushed);
  // The stream is full again ("3", "4"): finishing releases a waiting reader, whose event
  // is dropped.
  std::thread blocked([&] { stream->yield(text("5"), true); });
  std::this_thread::sleep_for(20ms);
  stream->finish();
  blocked.join();
  EXPECT_EQ(stream->pending(), 2u);
}

TEST(EventStream, DeliversOnTheMainExecutorInOrder) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto main = base::make_io_context_executor(io);
  auto stream = std::make_shared<ACPEventStream>();
  std::vector<std::string> seen;
  std::thread::id mainThread = std::this_thread::get_id(), deliveredOn;
  stream->deliverTo(
      *main, [&](const ACPEvent& event) {
        deliveredOn = std::this_thread::get_id();
        seen.push_back(describe(event));
      },
      [&] { guard.reset(); });
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) stream->yield(text(std::to_string(i)));
    stream->finish();
  });
  io.run_for(5s);
  producer.join();
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen[99], "textDelta(99)");
  EXPECT_EQ(deliveredOn, mainThread);
}

}  // namespace
}  // namespace velinto::agents
