// The records and events that every agent client produces, whatever protocol its agent
// speaks. They are plain values; two records are equal when all their fields are.
//
//   auto stream = client->start(exe, args, cwd, false, std::nullopt, {});
//   while (auto event = stream->next())
//     if (auto* text = std::get_if<ACPEvent::TextDelta>(&event->payload)) show(text->text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velinto::agents {

struct ACPAgentInfo {
  std::string name;
  std::string version;
  friend bool operator==(const ACPAgentInfo&, const ACPAgentInfo&) = default;
};

struct ACPAgentCapabilities {
  bool loadSession = false;
  bool resumeSession = false;
  bool listSessions = false;
  bool closeSession = false;
  bool supportsImages = false;
  bool supportsEmbeddedContext = false;
  bool supportsSystemPromptAppend = false;
  friend bool operator==(const ACPAgentCapabilities&, const ACPAgentCapabilities&) = default;
};

struct ACPAuthMethod {
  std::string id;
  std::string name;
  std::string description;
  friend bool operator==(const ACPAuthMethod&, const ACPAuthMethod&) = default;
};

struct ACPInitializeSnapshot {
  int64_t protocolVersion = 1;
  ACPAgentInfo agentInfo;
  ACPAgentCapabilities capabilities;
  std::vector<ACPAuthMethod> authMethods;
  friend bool operator==(const ACPInitializeSnapshot&, const ACPInitializeSnapshot&) = default;
};

struct ACPModeOption {
  std::string id;
  std::string name;
  std::string description;
  friend bool operator==(const ACPModeOption&, const ACPModeOption&) = default;
};

struct ACPModelInfo {
  std::string modelId;
  std::string name;
  friend bool operator==(const ACPModelInfo&, const ACPModelInfo&) = default;
};

struct ACPSelectOption {
  std::string value;
  std::string name;
  std::string description;
  friend bool operator==(const ACPSelectOption&, const ACPSelectOption&) = default;
};

struct ACPConfigOption {
  std::string id;
  std::string name;
  std::string category;  // "mode" and "model" drive the current mode and model
  std::string currentValue;
  std::vector<ACPSelectOption> options;
  friend bool operator==(const ACPConfigOption&, const ACPConfigOption&) = default;
};

struct ACPSessionSnapshot {
  std::string sessionId;
  std::vector<ACPModeOption> modes;
  std::optional<std::string> currentModeId;
  std::vector<ACPModelInfo> models;
  std::optional<std::string> currentModelId;
  std::vector<ACPConfigOption> configOptions;
  std::optional<std::string> tierName;
  friend bool operator==(const ACPSessionSnapshot&, const ACPSessionSnapshot&) = default;
};

struct ACPCommandInfo {
  std::string name;
  std::string description;
  friend bool operator==(const ACPCommandInfo&, const ACPCommandInfo&) = default;
};

struct ACPToolDiff {
  std::string id;
  std::string path;
  std::string oldText;
  std::string newText;
  friend bool operator==(const ACPToolDiff&, const ACPToolDiff&) = default;
};

struct ACPToolRecord {
  std::string toolCallId;
  std::string name;
  std::string title;
  std::string kind;
  std::string status;
  std::string inputSummary;
  std::string outputSummary;
  std::vector<ACPToolDiff> diffs;
  std::vector<std::string> locations;

  // A call counts as running until its status says it ended, in any letter case.
  bool isCompleted() const;
  friend bool operator==(const ACPToolRecord&, const ACPToolRecord&) = default;
};

enum class ACPPlanStepStatus { pending, inProgress, completed, skipped, failed };

// The wire text of a status ("in_progress" for inProgress).
std::string rawValue(ACPPlanStepStatus status);
// Exact raw values only; anything else is absent.
std::optional<ACPPlanStepStatus> planStepStatusFromRawValue(std::string_view raw);
// Any status text an agent may send; unknown words and the empty text are pending.
ACPPlanStepStatus rawACPStatus(std::string_view text);

struct ACPPlanStep {
  std::string id;
  std::string title;
  ACPPlanStepStatus status = ACPPlanStepStatus::pending;
  std::optional<std::string> priority;
  friend bool operator==(const ACPPlanStep&, const ACPPlanStep&) = default;
};

struct ACPWorkTodo {
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> lane;
  friend bool operator==(const ACPWorkTodo&, const ACPWorkTodo&) = default;
};

struct ACPSubagentRecord {
  std::string id;
  std::string role;
  std::string typeName;
  std::string status;
  std::string summary;
  friend bool operator==(const ACPSubagentRecord&, const ACPSubagentRecord&) = default;
};

// The work summary the workspace MCP server carries; the clients never build it.
struct ACPWorkState {
  std::optional<std::string> goalTitle;
  std::optional<std::string> goalStatus;
  std::vector<ACPPlanStep> planSteps;
  std::vector<ACPWorkTodo> todos;
  std::vector<ACPSubagentRecord> subagents;
  friend bool operator==(const ACPWorkState&, const ACPWorkState&) = default;
};

struct ACPUsageSnapshot {
  enum class Kind { context, call, turn, threadTotals };

  int64_t usedTokens = 0;
  int64_t contextSize = 0;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cachedReadTokens = 0;
  int64_t thoughtTokens = 0;
  int64_t totalTokens = 0;
  Kind kind = Kind::context;
  std::optional<std::string> model;
  int64_t cacheWriteTokens = 0;
  std::optional<double> costUSD;
  int64_t lastInputTokens = 0;
  int64_t lastOutputTokens = 0;
  friend bool operator==(const ACPUsageSnapshot&, const ACPUsageSnapshot&) = default;
};

struct ACPPermissionOption {
  std::string optionId;
  std::string name;
  std::string kind;

  // Refusing answers are set apart in the prompt card.
  bool isDestructiveOrReject() const;
  friend bool operator==(const ACPPermissionOption&, const ACPPermissionOption&) = default;
};

struct ACPPermissionRequest {
  int64_t requestID = 0;
  std::optional<std::string> toolCallId;
  std::string title;
  std::string kind;
  std::string detail;
  std::vector<ACPPermissionOption> options;
  friend bool operator==(const ACPPermissionRequest&, const ACPPermissionRequest&) = default;
};

struct ACPElicitationField {
  std::string key;
  std::string label;
  std::string description;
  bool required = false;
  std::vector<std::string> enumOptions;
  std::string defaultValue;
  friend bool operator==(const ACPElicitationField&, const ACPElicitationField&) = default;
};

struct ACPElicitationRequest {
  int64_t requestID = 0;
  std::string title;
  std::string message;
  std::vector<ACPElicitationField> fields;
  friend bool operator==(const ACPElicitationRequest&, const ACPElicitationRequest&) = default;
};

struct ACPTurnOutcome {
  std::string stopReason;
  std::optional<ACPUsageSnapshot> usage;
  friend bool operator==(const ACPTurnOutcome&, const ACPTurnOutcome&) = default;
};

struct ACPImageAttachment {
  std::string id;  // a fresh UUID when the caller gives none (see makeImageAttachment)
  std::string fileName;
  std::string mimeType;
  std::string base64Data;
  friend bool operator==(const ACPImageAttachment&, const ACPImageAttachment&) = default;
};
ACPImageAttachment makeImageAttachment(std::string fileName, std::string mimeType,
                                       std::string base64Data);

struct ACPMCPHeader {
  std::string name;
  std::string value;
  friend bool operator==(const ACPMCPHeader&, const ACPMCPHeader&) = default;
};

struct ACPMCPServerConfig {
  std::string type;
  std::string name;
  std::string url;
  std::vector<ACPMCPHeader> headers;

  // The compact JSON object the ACP session requests carry; "headers" is always a list.
  std::string jsonDictionary() const;
  friend bool operator==(const ACPMCPServerConfig&, const ACPMCPServerConfig&) = default;
};

// One event from an agent client. The end of a turn is the result of prompt, not an event.
struct ACPEvent {
  struct Initialized { ACPInitializeSnapshot snapshot; };
  struct SessionReady { ACPSessionSnapshot snapshot; };
  struct TextDelta { std::string text; };
  struct UserHistoryChunk { std::string text; };
  struct ThoughtDelta { std::string text; };
  struct ToolUpsert { ACPToolRecord record; };
  struct PlanUpdated { std::vector<ACPPlanStep> steps; };
  struct WorkGoalUpdated { std::optional<std::string> title; std::optional<std::string> status; };
  struct WorkTodoUpdated { ACPWorkTodo todo; };
  struct SubagentUpdated { ACPSubagentRecord subagent; };
  struct ModeChanged { std::string modeId; };
  struct ConfigOptionsUpdated { std::vector<ACPConfigOption> options; };
  struct CommandsUpdated { std::vector<ACPCommandInfo> commands; };
  struct TitleUpdated { std::string title; };
  struct UsageUpdated { ACPUsageSnapshot usage; };
  struct PermissionRequest { ACPPermissionRequest request; };
  struct ElicitationRequest { ACPElicitationRequest request; };
  struct AuthenticationRequired { std::vector<ACPAuthMethod> methods; std::string message; };
  struct Closed { std::optional<std::string> reason; };

  using Payload = std::variant<Initialized, SessionReady, TextDelta, UserHistoryChunk,
                               ThoughtDelta, ToolUpsert, PlanUpdated, WorkGoalUpdated,
                               WorkTodoUpdated, SubagentUpdated, ModeChanged,
                               ConfigOptionsUpdated, CommandsUpdated, TitleUpdated,
                               UsageUpdated, PermissionRequest, ElicitationRequest,
                               AuthenticationRequired, Closed>;
  Payload payload;

  // The case name as the interface names it ("textDelta", "closed", ...).
  std::string_view caseName() const;
};

// A one-line rendering for logs and test expectations, e.g. textDelta("hi") or
// toolUpsert(call_1 Bash in_progress).
std::string describe(const ACPEvent& event);

}  // namespace velinto::agents
