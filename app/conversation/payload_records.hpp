// The small records that side-state frames carry (slash commands, monitor statistics,
// model options, live work, routed inputs, workers, interactive prompts, contacts) and
// their lenient decoders. Pure functions; invalid elements are dropped, never thrown.
//
//   auto workers = decodeManagedWorkers(*frame.find("items"));   // already in display order
//   double f = monitor.contextFraction().value_or(0);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kc {
class Json;
}

namespace velinto::conversation {

struct SlashCommand {
  std::string name, description, source;
  std::optional<std::string> path;
  bool operator==(const SlashCommand&) const = default;
};

struct ModelOption {
  std::string provider, modelId, name;
  bool reasoning = false;
  bool authenticated = false;
  std::string identity() const { return provider + "/" + modelId; }
  bool operator==(const ModelOption&) const = default;
};

// The usage totals of a native session, as the monitor statistics read them.
struct UsageMeter {
  std::optional<std::string> model;
  std::int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  int calls = 0, pricedCalls = 0, reportedCalls = 0;
  double cost = 0;
  std::optional<double> sessionCost;
  std::optional<int> contextTokens, contextWindow;
};

struct MonitorStats {
  std::int64_t rssBytes = 0;
  std::optional<std::int64_t> contextTokens, contextWindow;
  std::optional<double> contextPercent, cost;
  bool costEstimated = true;
  std::optional<std::string> model;
  std::optional<std::int64_t> inputTokens, outputTokens, cacheReadTokens, cacheWriteTokens;
  bool operator==(const MonitorStats&) const = default;

  std::optional<double> contextFraction() const;
  static MonitorStats fromMeter(const UsageMeter& meter, std::int64_t rssBytes);
};

// Goal and todo of the work board, as far as the projection reads them; `json` keeps the
// whole record so equality sees every field.
struct BoardGoal {
  std::string id;
  std::optional<std::string> objective;
  std::string json;
  bool operator==(const BoardGoal&) const = default;
};
struct BoardTodo {
  std::string id;
  std::string json;
  bool operator==(const BoardTodo&) const = default;
};

struct LiveWork {
  std::int64_t revision = 0;
  std::optional<std::string> branch;
  std::optional<BoardGoal> goal;
  std::vector<BoardTodo> todos;
  bool operator==(const LiveWork&) const = default;
};

struct RoutedInput {
  std::string id, state, label, detail, text;
  bool operator==(const RoutedInput&) const = default;
};

struct ManagedWorker {
  std::string handle, agentName, state, task;
  std::optional<std::string> model, toolName, reason;
  std::int64_t inputTokens = 0, outputTokens = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::string> subagentId, harnessKindRaw, importClientRaw;
  bool operator==(const ManagedWorker&) const = default;

  std::string identity() const { return subagentId ? *subagentId : handle; }
  std::optional<std::string> shortModel() const;
  bool isActive() const;
  // Display order: active first, then newest `updatedAt`, then handle ascending.
  static bool comesBefore(const ManagedWorker& a, const ManagedWorker& b);
};

struct UIPrompt {
  std::optional<std::string> promptId;
  std::string kind = "prompt";
  std::optional<std::string> blockedKind, title, message;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> placeholder;
  bool operator==(const UIPrompt&) const = default;
};

struct RecentContact {
  std::string key, sessionId, slug, name, device;
  std::optional<std::string> workspaceId, surfaceId;
  bool online = false;
  std::int64_t lastMessageAt = 0;
  std::string lastState;
  bool operator==(const RecentContact&) const = default;
};

struct AgentSessionRow {
  std::string sessionId, slug, name;
  std::optional<std::string> cwd, workspaceId, surfaceId;
  bool online = false;
  bool isCurrent = false;
  bool operator==(const AgentSessionRow&) const = default;
};

struct CommandResult {
  std::string id;
  bool ok = false;
  std::optional<std::string> disposition, error;
  bool operator==(const CommandResult&) const = default;
};

std::optional<std::vector<SlashCommand>> decodeCommands(const kc::Json* value, bool strict);
std::optional<MonitorStats> decodeMonitor(const kc::Json& object);
std::optional<ModelOption> decodeModelOption(const kc::Json& object);
std::optional<LiveWork> decodeLiveWork(const kc::Json& object);
std::vector<RoutedInput> decodeRoutedInputs(const kc::Json& array);
std::vector<ManagedWorker> decodeManagedWorkers(const kc::Json& array);
UIPrompt decodeUIPrompt(const kc::Json& object);
std::vector<RecentContact> decodeRecentContacts(const kc::Json& array);
std::vector<AgentSessionRow> decodeAgentSessions(const kc::Json& array);

}  // namespace velinto::conversation
