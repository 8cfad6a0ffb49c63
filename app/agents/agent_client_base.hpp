// What the three agent clients share: one agent process per run, its two readers, the
// event stream, the standard-error tail and writing whole lines to the agent. A client
// keeps its state under mu_; reader callbacks take mu_ and ignore lines of older runs.
// Internal to the agents library.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/agent_readers.hpp"
#include "app/agents/event_stream.hpp"
#include "app/agents/invisible_agent_client.hpp"
#include "app/agents/transport.hpp"

namespace velinto::agents {

TransportLauncher defaultTransportLauncher();
// The app's version as the handshakes announce it ("1.0" when the build sets none).
std::string appShortVersion();
// The answers an approval question of Claude Code or Codex offers: once, for the session,
// decline.
const std::vector<ACPPermissionOption>& approvalOptions();

class AgentClientBase : public InvisibleAgentClient,
                        public std::enable_shared_from_this<AgentClientBase> {
 public:
  std::optional<int64_t> descendantCount() override;
  // Finishes the stream first, so a reader waiting for room in it lets go of mu_, then
  // ends the run under mu_.
  void stop() override;

 protected:
  AgentClientBase(TransportLauncher launcher, size_t stderrCapacity, size_t maxLineBytes);

  // What the current run was started with, as start was given it. mu_ guards it.
  struct LaunchSettings {
    std::string executable;
    std::vector<std::string> arguments;  // before the client adds its own
    std::string cwd;                     // session requests without a folder use this one
    bool fullAccess = false;
    std::vector<ACPMCPServerConfig> mcpServers;
    bool usedExternalRunner = false;  // set by launchLocked
  };

  // mu_ held. Launches, opens a new stream and starts the readers. Throws the launch error.
  void launchLocked(const std::string& executablePath, const std::vector<std::string>& arguments,
                    const std::string& cwd);
  // mu_ held. Cancels the readers and terminates the process; the stream stays as it is.
  void endProcessLocked();
  // mu_ held. Yields when a stream is open. Reader-thread yields may wait for room.
  void yieldLocked(ACPEvent event);
  void finishStreamLocked();
  bool hasStreamLocked() const { return static_cast<bool>(events_); }
  std::shared_ptr<ACPEventStream> streamLocked() const { return events_; }
  // Finishes the open stream without taking mu_, so a reader waiting for room in it lets
  // go of mu_ (used first thing by stop).
  void finishStreamEarly();

  // Writes one line to the agent; throws HarnessSecurityError::socketFailed carrying
  // closedMessage when there is no agent input. Call without mu_.
  void writeLine(const std::shared_ptr<PipeEnd>& input, std::string line,
                 const std::string& closedMessage);
  // mu_ held: the agent's input, or null without a transport.
  std::shared_ptr<PipeEnd> inputLocked() const;
  // mu_ held: write after mu_ is released (answers a reader must send while handling a line).
  void queueWriteLocked(std::string line) { outbox_.push_back(std::move(line)); }

  // The agent's standard-error tail, trimmed; empty when it is not valid UTF-8.
  std::string stderrTextLocked() const;
  std::shared_ptr<ACPLaunchedTransport> transportLocked() const { return transport_; }

  // mu_ held. Ends the run: the process, what waits on it and the stream.
  virtual void stopLocked() = 0;

  // Reader hooks, called with mu_ held for lines of the current run only.
  virtual void handleLineLocked(std::string_view line) = 0;
  virtual void handleEndOfOutputLocked() = 0;
  virtual void handleLineTooLongLocked() = 0;

  mutable std::mutex mu_;
  LaunchSettings launch_;

 private:
  void onLine(uint64_t run, std::string_view line);
  void onEndOfOutput(uint64_t run);
  void onLineTooLong(uint64_t run);
  void onStderr(uint64_t run, std::string_view chunk);
  void flushOutbox(std::unique_lock<std::mutex>& lock);

  TransportLauncher launcher_;
  size_t maxLineBytes_;
  std::shared_ptr<ACPLaunchedTransport> transport_;
  std::shared_ptr<AgentReaders> readers_;
  std::shared_ptr<ACPEventStream> events_;
  ByteTail stderrTail_;
  uint64_t run_ = 0;
  std::vector<std::string> outbox_;

  std::mutex streamMu_;  // guards openStream_ only
  std::shared_ptr<ACPEventStream> openStream_;
};

}  // namespace velinto::agents
