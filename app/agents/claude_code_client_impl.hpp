// ClaudeCodeClient's declaration, shared by its .cpp files (process and messages written,
// stream events read, permission requests). Internal: brings Boost.JSON.
#pragma once

#include <future>
#include <map>
#include <set>

#include "app/agents/agent_client_base.hpp"
#include "app/agents/agent_errors.hpp"
#include "app/agents/claude_code_client.hpp"
#include "app/agents/json_read.hpp"

namespace velinto::agents {

class ClaudeCodeClient final : public AgentClientBase {
 public:
  static constexpr size_t kStderrTailBytes = 65536;
  static constexpr size_t kMaxLineBytes = 67108864;
  static constexpr const char* kPendingPrefix = "claude-pending-";

  explicit ClaudeCodeClient(TransportLauncher launcher);
  ~ClaudeCodeClient() override;

  std::shared_ptr<ACPEventStream> start(const std::string& executablePath,
                                        const std::vector<std::string>& arguments,
                                        const std::string& cwd, bool fullAccess,
                                        const std::optional<std::string>& resumeSessionId,
                                        const std::vector<ACPMCPServerConfig>& mcpServers) override;
  ACPSessionSnapshot openNewSession(
      const std::optional<std::string>& cwd,
      const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) override;
  ACPSessionSnapshot openResumedSession(
      const std::string& sessionId, const std::optional<std::string>& cwd,
      const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) override;
  ACPSessionSnapshot loadSession(
      const std::string& sessionId, const std::optional<std::string>& cwd,
      const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers) override;
  void closeCurrentSession() override;
  std::vector<ACPSessionSummary> listSessions(const std::optional<std::string>& cwd) override;
  void setMode(const std::string& modeId) override;
  void setConfigOption(const std::string& id, const std::string& value) override;
  void authenticate(const std::string& methodId) override;
  ACPTurnOutcome prompt(const std::string& text, const std::vector<ACPImageAttachment>& images,
                        const std::vector<std::string>& resourceLinks) override;
  void cancel() override;
  void replyPermission(int64_t requestID, const std::optional<std::string>& optionID) override;
  void replyElicitation(int64_t requestID, bool accepted,
                        const std::map<std::string, std::string>& content) override;

  // The launch arguments; writes the private MCP configuration file when servers are
  // given and stores its path in `mcpConfigPath`.
  static std::vector<std::string> buildLaunchArgs(const std::vector<std::string>& base,
                                                  bool fullAccess,
                                                  const std::optional<std::string>& resumeSessionId,
                                                  const std::vector<ACPMCPServerConfig>& mcpServers,
                                                  std::optional<std::string>& mcpConfigPath);
  // The MCP configuration file's JSON text (sorted keys).
  static std::string mcpConfigJSON(const std::vector<ACPMCPServerConfig>& mcpServers);
  static std::string claudeModeFor(const std::string& modeId);

 private:
  using TurnWaiter = std::shared_ptr<std::promise<ACPTurnOutcome>>;
  struct PendingPermission {
    std::string requestID;
    json::object input;
    std::vector<json::object> rules;
  };

  void sendJSON(const json::object& message);
  void stopLocked() override;
  void resumeTurnWithErrorLocked(const std::string& message);
  ACPSessionSnapshot buildSessionSnapshotLocked(const std::string& sessionId,
                                                const std::optional<std::string>& modelId) const;

  void handleLineLocked(std::string_view line) override;
  void handleEndOfOutputLocked() override { handleEOFLocked(std::nullopt); }
  void handleLineTooLongLocked() override { handleEOFLocked("Claude Code output line exceeded limit"); }
  void handleEOFLocked(const std::optional<std::string>& reason);
  void handleControlResponseLocked(const json::object& message);
  void handleSystemLocked(const json::object& message);
  void handleStreamEventLocked(const json::object& message);
  void handleAssistantLocked(const json::object& message);
  void handleUserLocked(const json::object& message);
  void handleResultLocked(const json::object& message);
  void requestPermissionLocked(const json::object& message);

  std::optional<std::string> tempMCPConfigURL_;
  std::map<std::string, std::string> launchHostEnvironment_;
  std::map<int64_t, PendingPermission> pendingPermissions_;
  int64_t nextPermissionID_ = 1;
  std::optional<std::string> sessionID_;
  std::string currentModeId_ = "default";
  std::optional<std::string> currentModelId_;
  TurnWaiter activeTurnContinuation_;
  bool streamedTextThisTurn_ = false;
  std::map<std::string, ACPToolRecord> toolRecords_;
  std::set<std::string> countedMessageIDs_;
  std::string initializeRequestID_ = "velinto-initialize";
};

}  // namespace velinto::agents
