// Value types that conversation rows carry and that the project action ledger shares:
// tool phases, usage values, session and sprint keys, worker summaries and the facts read
// from a session journal. Plain values; equality compares every field.
//
//   auto usage = velinto::conversation::UsageValue::decode(entry.find("usage"));
//   if (usage) total += usage->effectiveTotal().value_or(0);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kc {
class Json;
}

namespace velinto::conversation {

enum class ToolPhase { requested, running, succeeded, failed, interrupted, unknown };

std::string_view rawValue(ToolPhase phase);
// Merge precedence: unknown 0, requested 1, running 2, interrupted 3, succeeded/failed 4.
int precedence(ToolPhase phase);
inline bool isInFlight(ToolPhase p) { return p == ToolPhase::requested || p == ToolPhase::running; }
inline bool isTerminal(ToolPhase p) {
  return p == ToolPhase::succeeded || p == ToolPhase::failed || p == ToolPhase::interrupted;
}

struct UsageValue {
  std::optional<std::int64_t> input, output, cacheRead, cacheWrite, reasoning, total;
  std::optional<double> cost;
  std::optional<std::string> currency;
  std::optional<bool> costFromProvider;

  // Reads a usage object under the key names that providers use; none when the value is
  // not an object or carries no count, total or cost.
  static std::optional<UsageValue> decode(const kc::Json* value);
  std::optional<std::int64_t> effectiveTotal() const;
  UsageValue adding(const UsageValue& other) const;
  bool operator==(const UsageValue&) const = default;
};

// Epoch milliseconds of a time value: numbers (and numeric strings) from 1e11 up are
// milliseconds, below that seconds; other strings are read as ISO 8601 date-times.
std::optional<std::int64_t> epochMs(const kc::Json* value);
std::optional<std::int64_t> parseIso8601Ms(std::string_view text);

struct ProjectKey {
  std::string profileRoot;
  std::string cwd;
  // Tilde expanded, made absolute, standardised, symbolic links resolved where they exist.
  static std::string canonicalDir(std::string_view path);
  bool operator==(const ProjectKey&) const = default;
};

struct SessionKey {
  ProjectKey project;
  std::string sessionID;
  bool operator==(const SessionKey&) const = default;
};

struct SprintKey {
  SessionKey session;
  std::string openingEntryID;
  bool operator==(const SprintKey&) const = default;
};

struct SprintBoundary {
  SprintKey key;
  std::optional<std::string> goalID, objective, epoch;
  std::optional<std::int64_t> atMs;
  std::optional<int> ordinal, doneCount, totalCount, inProgressCount;
  int stepCount = 0;
  std::int64_t durationMs = 0;
  int workerCount = 0;
  std::vector<std::string> sourceEntryIDs;
  bool operator==(const SprintBoundary&) const = default;
};

struct ChildWorkerSummary {
  std::string handle;
  std::string agentName;
  std::optional<std::string> model;
  std::string status;
  std::optional<std::string> taskPreview;
  std::optional<std::string> childSessionID;
  std::optional<std::string> childSessionFile;
  std::optional<std::string> parentToolCallID;
  int stepCount = 0;
  std::optional<std::int64_t> durationMs;
  std::optional<std::int64_t> tokens;
  bool operator==(const ChildWorkerSummary&) const = default;

  // The key of a worker in maps and sprint statistics: child session id, else handle.
  std::string workerKey() const { return childSessionID ? *childSessionID : handle; }
};

// Ordered maps keep iteration deterministic ("the first worker met" is then well defined).
struct SessionJournalEnrichment {
  std::map<std::string, std::string> nestedParentByCallID;
  std::map<std::string, ChildWorkerSummary> workersByKey;
  std::map<std::string, SprintBoundary> sprintsByEntryID;
  std::optional<std::string> sessionTitle;
  bool empty() const {
    return nestedParentByCallID.empty() && workersByKey.empty() && sprintsByEntryID.empty() &&
           !sessionTitle;
  }
  bool operator==(const SessionJournalEnrichment&) const = default;
};

}  // namespace velinto::conversation
