// CodexAppServerClient's declaration, shared by its .cpp files (connection and turns;
// incoming notifications and approvals). Internal: brings Boost.JSON.
#pragma once

#include <future>
#include <map>

#include "app/agents/agent_errors.hpp"
#include "app/agents/codex_app_server_client.hpp"
#include "app/agents/json_rpc_client_base.hpp"

namespace velinto::agents {

class CodexAppServerClient final : public JsonRpcClientBase {
 public:
  static constexpr size_t kStderrTailBytes = 65536;
  static constexpr size_t kMaxLineBytes = 67108864;

  explicit CodexAppServerClient(TransportLauncher launcher);
  ~CodexAppServerClient() override;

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

  struct LaunchPlan {
    std::vector<std::string> arguments;
    // Header values travel in these variables, never on the command line.
    std::map<std::string, std::string> environment;
  };
  // The arguments (base, or "app-server", plus the MCP overrides) and the environment the
  // header values travel in. Throws CommandFailure for a server name Codex cannot take.
  static LaunchPlan buildLaunchArgs(const std::vector<std::string>& base,
                                    const std::vector<ACPMCPServerConfig>& mcpServers);

 private:
  using TurnWaiter = std::shared_ptr<std::promise<ACPTurnOutcome>>;

  ACPSessionSnapshot openThread(const std::optional<std::string>& sessionId,
                                const std::optional<std::string>& cwd);
  ACPSessionSnapshot applyThreadSnapshotLocked(const json::object& result,
                                               const std::optional<std::string>& fallbackId);
  void failPendingLocked(const std::string& message);
  void stopLocked() override;

  void handleLineLocked(std::string_view line) override;
  void handleEndOfOutputLocked() override { handleEOFLocked(std::nullopt); }
  void handleLineTooLongLocked() override { handleEOFLocked("Codex app-server line exceeded limit"); }
  void handleEOFLocked(const std::optional<std::string>& reason);
  void handleNotificationLocked(const std::string& method, const json::object& params);
  void handleApprovalRequestLocked(const std::string& method, const json::value& id,
                                   const json::object& params);
  void endTurnLocked(const std::string& stopReason);

  int64_t nextApprovalID_ = 1;
  std::map<int64_t, json::value> pendingApprovals_;
  TurnWaiter activeTurnContinuation_;
  std::optional<std::string> activeTurnID_;
  std::optional<std::string> threadID_;
  std::string currentModeId_ = "default";
  std::optional<std::string> currentModelId_;
  std::optional<std::string> currentEffort_;
  std::vector<ACPModelInfo> availableModels_;
  std::map<std::string, std::string> modelDescriptions_;
  std::map<std::string, ACPToolRecord> toolRecords_;
};

}  // namespace velinto::agents
