// ACPClient's declaration, shared by its .cpp files (connection, session updates, agent
// requests, tool records). Internal: brings Boost.JSON.
#pragma once

#include <future>
#include <map>

#include "app/agents/acp_client.hpp"
#include "app/agents/agent_errors.hpp"
#include "app/agents/json_rpc_client_base.hpp"

namespace velinto::agents {

class ACPClient final : public JsonRpcClientBase {
 public:
  static constexpr size_t kStderrRingBytes = 262144;
  static constexpr size_t kMaxLineBytes = 67108864;

  explicit ACPClient(TransportLauncher launcher);
  ~ACPClient() override;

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

  // The launch arguments: the given ones plus the full-access switch when asked for.
  static std::vector<std::string> buildEffectiveArgs(const std::vector<std::string>& base,
                                                     bool fullAccess);
  static ACPInitializeSnapshot parseInitializeResult(const json::object& result);
  static ACPSessionSnapshot parseSessionResponse(const json::object& result,
                                                 const std::optional<std::string>& fallbackId);
  static std::vector<ACPConfigOption> parseConfigOptions(const json::array& list);
  static std::optional<std::string> extractContentText(const json::value* content);
  static std::vector<ACPPlanStep> parsePlanEntries(const json::array& entries);
  static ACPPermissionRequest parsePermissionRequest(int64_t id, const json::object& params);
  static ACPElicitationRequest parseElicitationRequest(int64_t id, const json::object& params);
  static ACPUsageSnapshot parsePromptUsage(const json::object& usage);

 private:
  ACPSessionSnapshot openSession(const char* method, const std::optional<std::string>& sessionId,
                                 const std::optional<std::string>& cwd,
                                 const std::optional<std::vector<ACPMCPServerConfig>>& mcpServers);
  void stopLocked() override;

  void handleLineLocked(std::string_view line) override;
  void handleEndOfOutputLocked() override;
  void handleLineTooLongLocked() override;
  void handleAgentRequestLocked(const std::string& method, int64_t id, const json::object& params);
  void handleSessionUpdateLocked(const json::object& update);
  void syncDerivedConfigFieldsLocked(const std::vector<ACPConfigOption>& options);
  ACPToolRecord upsertToolRecordLocked(const json::object& update);
  void extractWorkSignalsLocked(const json::object& update, const ACPToolRecord& record);

  std::optional<ACPInitializeSnapshot> initSnapshot_;
  std::optional<ACPAgentInfo> agentInfo_;
  std::optional<std::string> sessionID_;
  std::optional<std::string> currentModeId_;
  std::vector<ACPModeOption> availableModes_;
  std::vector<ACPModelInfo> availableModels_;
  std::optional<std::string> currentModelId_;
  std::vector<ACPConfigOption> configOptions_;
  std::vector<ACPCommandInfo> availableCommands_;
  std::vector<ACPAuthMethod> authMethods_;
  std::optional<std::string> tierName_;
  std::map<std::string, ACPToolRecord> toolCache_;
};

// The MCP server entry as the session requests carry it.
json::object mcpServerObject(const ACPMCPServerConfig& server);

}  // namespace velinto::agents
