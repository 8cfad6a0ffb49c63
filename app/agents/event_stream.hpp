// ACPEventStream: the one stream of events a started agent client produces. A queue that
// the client pushes to and any thread pops from; finished when the run ends.
//
//   auto stream = client->start(...);
//   while (auto event = stream->next()) handle(*event);   // nullopt once finished
//   auto maybe = stream->nextFor(std::chrono::seconds(5)); // with a deadline
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/agents/agent_events.hpp"
#include "base/executor.hpp"

namespace velinto::agents {

class ACPEventStream : public std::enable_shared_from_this<ACPEventStream> {
 public:
  // Events waiting beyond this many make the agent's reader wait for the consumer (the
  // agent then blocks on its own output), so a stalled consumer never grows memory
  // without bound and no event is dropped.
  static constexpr size_t kDefaultCapacity = 16384;

  explicit ACPEventStream(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Blocks until an event arrives; nullopt once the stream is finished and drained.
  std::optional<ACPEvent> next();
  // As next(), giving up after the timeout (nullopt then too; see isFinished()).
  std::optional<ACPEvent> nextFor(std::chrono::milliseconds timeout);
  // Never blocks.
  std::optional<ACPEvent> tryNext();

  bool isFinished() const;
  size_t pending() const;

  // Runs onEvent for every event, in order, on the executor (the app's main executor),
  // then onFinished. A thread pulls the events and ends with the stream. The stream must
  // be held by a shared_ptr, and the executor must outlive the stream.
  void deliverTo(base::Executor& executor, std::function<void(const ACPEvent&)> onEvent,
                 std::function<void()> onFinished = {});

  // Producer side, used by the clients.
  // mayWait: the agent's reader waits for room; client operations never do (they may
  // run on the consumer's own thread).
  void yield(ACPEvent event, bool mayWait = false);
  void finish();

 private:
  mutable std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<ACPEvent> queue_;
  size_t capacity_;
  bool finished_ = false;
};

}  // namespace velinto::agents
