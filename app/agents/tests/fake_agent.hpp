// FakeAgent: the agent's side of a client's pipes, played by the test. Its launcher gives
// the client real pipes (no process), so framing, ordering and end of file are real.
//
//   FakeAgent agent;
//   auto client = makeACPClient(agent.launcher());
//   auto started = std::async([&] { return client->start("agent", {}, "/", false, {}, {}); });
//   auto request = agent.readJson();              // what the client wrote
//   agent.send(R"({"jsonrpc":"2.0","id":1,"result":{}})");
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/agent_events.hpp"
#include "app/agents/event_stream.hpp"
#include "app/agents/transport.hpp"

namespace velinto::agents::testing {

class FakeAgent {
 public:
  FakeAgent() = default;
  ~FakeAgent();

  TransportLauncher launcher();

  // Lines to the client (line feeds inside become spaces; one is added) and raw bytes.
  void send(std::string_view line);
  void sendRaw(std::string_view bytes);
  void sendStderr(std::string_view bytes);
  // Ends the agent's output (stdout and stderr), as an exiting agent does.
  void closeOutput();
  // Closes stdout first, then writes `lastErrors` to standard error 50 ms later and closes
  // it: how an exiting process's two pipes may reach the client's two readers.
  void closeOutputErrorsLast(std::string_view lastErrors);
  // Stops reading the client's writes: they fail from now on.
  void closeInput();

  // The next line the client wrote; nullopt after the timeout or once the client closed.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  boost::json::object readJson(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the client closed its writing end (stop, terminate).
  bool clientClosedInput(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  int launches() const { return launches_; }
  const std::vector<std::string>& lastArguments() const { return lastArguments_; }
  const std::string& lastExecutable() const { return lastExecutable_; }
  const std::string& lastCwd() const { return lastCwd_; }

 private:
  void closeAll();
  // Set by the launcher on the client's thread, read by the test's thread.
  std::atomic<int> clientInputRead_{-1};   // we read what the client writes
  std::atomic<int> agentStdoutWrite_{-1};  // we write the agent's output
  std::atomic<int> agentStderrWrite_{-1};
  // Waits (up to 5 s) for the client to launch.
  void waitForLaunch();
  std::string pending_;
  std::atomic<int> launches_{0};
  std::vector<std::string> lastArguments_;
  std::string lastExecutable_, lastCwd_;
};

// Pops events until the stream has none for `quiet`, or it finishes.
std::vector<ACPEvent> drain(ACPEventStream& stream,
                            std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
std::vector<std::string> describeAll(const std::vector<ACPEvent>& events);
// Waits for the next event (or fails the test after 5 s).
ACPEvent nextEvent(ACPEventStream& stream);
// The descriptions of the events before the one described as `marker` (which the test has
// made the agent send last); stops early when no event comes within 5 s.
std::vector<std::string> describedUntil(ACPEventStream& stream, std::string_view marker);
// A request's "id" as JSON text, for building the answer line.
std::string idOf(const boost::json::object& request);

}  // namespace velinto::agents::testing
