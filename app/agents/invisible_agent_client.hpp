// InvisibleAgentClient: the one interface through which the app drives an external agent
// (an ACP agent, Claude Code or the Codex app-server), whatever protocol it speaks.
//
//   std::shared_ptr<InvisibleAgentClient> client = makeACPClient();
//   auto events = client->start("/usr/bin/agent", {}, "/work", false, std::nullopt, {});
//   ACPTurnOutcome outcome = client->prompt("hello");   // events stream meanwhile
//
// Threads: every operation may be called from any thread; a client serialises its own
// state. Operations marked "blocking" wait for the agent, so call them from a worker
// thread, never from the GUI thread. Errors are thrown as HarnessSecurityError or
// CommandFailure whose what() is the user-facing sentence.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/agents/agent_events.hpp"
#include "app/agents/event_stream.hpp"

namespace velinto::agents {

// Nothing in the app lists or closes sessions yet; the record stays minimal.
struct ACPSessionSummary {
  std::string sessionId;
  std::string title;
  std::string cwd;
  friend bool operator==(const ACPSessionSummary&, const ACPSessionSummary&) = default;
};

class InvisibleAgentClient {
 public:
  virtual ~InvisibleAgentClient() = default;

  // Blocking. Launches the agent, shakes hands and opens a session (a resumed one when
  // resumeSessionId is present and not empty). A second start first stops the first run
  // and finishes its stream. Returns the new run's event stream.
  virtual std::shared_ptr<ACPEventStream> start(
      const std::string& executablePath, const std::vector<std::string>& arguments,
      const std::string& cwd, bool fullAccess,
      const std::optional<std::string>& resumeSessionId,
      const std::vector<ACPMCPServerConfig>& mcpServers) = 0;

  // Blocking. start() opens the session itself; these are for the client's own use.
  virtual ACPSessionSnapshot openNewSession(
      const std::optional<std::string>& cwd,
      const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) = 0;
  virtual ACPSessionSnapshot openResumedSession(
      const std::string& sessionId, const std::optional<std::string>& cwd,
      const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) = 0;
  virtual ACPSessionSnapshot loadSession(
      const std::string& sessionId, const std::optional<std::string>& cwd,
      const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) = 0;
  virtual void closeCurrentSession() = 0;
  virtual std::vector<ACPSessionSummary> listSessions(const std::optional<std::string>& cwd) = 0;

  // Blocking.
  virtual void setMode(const std::string& modeId) = 0;
  virtual void setConfigOption(const std::string& id, const std::string& value) = 0;
  virtual void authenticate(const std::string& methodId) = 0;

  // Blocking until the agent ends the turn; the turn's events were yielded by then.
  virtual ACPTurnOutcome prompt(const std::string& text,
                                const std::vector<ACPImageAttachment>& images,
                                const std::vector<std::string>& resourceLinks) = 0;
  ACPTurnOutcome prompt(const std::string& text,
                        const std::vector<ACPImageAttachment>& images = {}) {
    return prompt(text, images, {});
  }

  // Asks the agent to end the running turn; the running prompt returns when it does.
  virtual void cancel() = 0;

  // Answer a permissionRequest (no option: the question was dismissed) or an
  // elicitationRequest. Throws when the answer could not be written to the agent.
  virtual void replyPermission(int64_t requestID, const std::optional<std::string>& optionID) = 0;
  virtual void replyElicitation(int64_t requestID, bool accepted,
                                const std::map<std::string, std::string>& content) = 0;

  // Ends the agent process and every waiting request; finishes the stream without a
  // closed event. Never blocks for the agent's exit.
  virtual void stop() = 0;

  // Live processes below the agent process; absent without a running agent process.
  virtual std::optional<int64_t> descendantCount() = 0;
};

}  // namespace velinto::agents
