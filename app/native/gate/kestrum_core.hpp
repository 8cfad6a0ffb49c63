// KestrumCore: the app's typed facade over the native core's C interface. Each operation
// writes its arguments as JSON, calls the core, takes the returned text (released with
// kc_free on every path), turns a core error object into a KestrumCoreError and decodes
// the rest into a record: the session context, compaction and discipline plans, the work
// state, the board projection, the GPU lock status, embedding shortlists and the gate.
//
//   KestrumGateRequest req = KestrumCore::buildPrimovaneRequest(input);   // throws KestrumCoreError
//   KestrumGateDecision d = KestrumCore::evaluatePolicy(reply, &context);
//   KestrumWorkState work = KestrumCore::reduceWork("/path/session.jsonl");
//   auto offline = KestrumGateDecision::offline(true, kc::kGatePolicyId, "No Primovane tier answered");
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace velinto::native {

// A JSON value as the facade hands it around (the native core's own value type).
using KestrumValue = kc::Json;

// The facade's one error: the core reported a failure (library), or what came back, or
// what the facade had to send, is unusable (malformed). what() is the description.
class KestrumCoreError : public std::runtime_error {
 public:
  enum class Kind { library, malformed };
  static KestrumCoreError library(std::string code, std::string message);
  static KestrumCoreError malformed(std::string text);
  Kind kind() const { return kind_; }
  const std::string& code() const { return code_; }  // empty for malformed
  const std::string& message() const { return message_; }
  std::string description() const { return what(); }

 private:
  KestrumCoreError(Kind kind, std::string code, std::string message, const std::string& description)
      : std::runtime_error(description), kind_(kind), code_(std::move(code)), message_(std::move(message)) {}
  Kind kind_;
  std::string code_, message_;
};

struct KestrumGateRequest {
  std::string model;
  KestrumValue state;
  KestrumValue questions;
  std::vector<std::string> offeredActions;
  bool timingIncluded = false;
  std::int64_t todoTargetCount = 0;
  std::string policyId;
  std::int64_t elapsedMicros = 0;
};

struct KestrumGateDecision {
  std::string policyId;
  std::optional<std::string> decision;
  std::string appliedDisposition;
  std::string reason;
  std::optional<double> probability, threshold, confidence;
  std::optional<std::map<std::string, double>> probabilities;
  std::optional<std::string> timingKind;
  std::optional<double> timingConfidence;
  std::optional<std::string> todoTarget;
  std::optional<double> todoTargetConfidence;
  bool skipTimingCall = false;
  bool busy = false;
  std::string fallback;
  std::optional<std::string> model;
  std::optional<KestrumValue> usage;
  std::optional<std::string> detail;

  // What stands in when no tier answered: the policy fallback, reason "offline_fallback".
  static KestrumGateDecision offline(bool busy, const std::string& policyId, const std::string& detail);
};

// Reading values: members and elements (none when absent or of another kind), and the
// integer rule (rounded half away from zero; none for non-finite numbers).
namespace KestrumValues {
const KestrumValue* at(const KestrumValue& value, std::string_view key);
const KestrumValue* at(const KestrumValue& value, std::int64_t index);
std::optional<std::string> stringValue(const KestrumValue& value);
std::optional<double> doubleValue(const KestrumValue& value);
std::optional<std::int64_t> int64Value(const KestrumValue& value);
std::optional<bool> boolValue(const KestrumValue& value);
// Same kind and payload: numbers as doubles (1 equals 1.0), objects regardless of member order.
bool equal(const KestrumValue& a, const KestrumValue& b);
}  // namespace KestrumValues

struct KestrumModelSelection {
  std::string provider, modelId;
  friend bool operator==(const KestrumModelSelection&, const KestrumModelSelection&) = default;
};

struct KestrumSalienceSummary {
  std::int64_t keep = 0, fold = 0, drop = 0, toolResults = 0, charsBefore = 0, charsAfter = 0;
  friend bool operator==(const KestrumSalienceSummary&, const KestrumSalienceSummary&) = default;
};

struct KestrumContextMessage {
  std::string role;
  std::string text;
  KestrumValue content;
  std::optional<std::int64_t> timestamp;
  std::optional<std::string> toolName, toolCallId;
  std::optional<bool> isError;
  std::optional<std::string> provider, model, api, stopReason, summary;
  std::optional<std::int64_t> tokensBefore;
  std::optional<std::string> customType;

  // Throws "context message without a role".
  static KestrumContextMessage from(const KestrumValue& value);
  // A text content itself; the "text" parts of an array joined with "\n"; else none.
  static std::optional<std::string> plainText(const KestrumValue& content);
  friend bool operator==(const KestrumContextMessage& a, const KestrumContextMessage& b);
};

struct KestrumSessionContext {
  std::string sessionId, cwd;
  std::optional<std::string> leafId;
  std::int64_t entryCount = 0, pathEntryCount = 0;
  std::string thinkingLevel = "off";
  std::optional<KestrumModelSelection> model;
  std::int64_t estimatedTokens = 0, contextChars = 0;
  std::vector<KestrumContextMessage> messages;
  std::optional<KestrumValue> compaction;
  KestrumSalienceSummary salience;
  std::int64_t toolResultLimitChars = 0, elapsedMicros = 0;
};

struct KestrumCompactionPlan {
  bool shouldCompact = false;
  std::string reason;
  std::int64_t tokensEstimate = 0, contextWindowTokens = 0, thresholdTokens = 0, thresholdPercent = 0, minMessages = 0,
               keepRecentMessages = 0, messageCount = 0, messagesSinceCompaction = 0;
  std::optional<std::int64_t> removedMessages;
  std::optional<std::string> firstKeptEntryId, summary;
  std::optional<std::int64_t> digestBytes;
  std::optional<KestrumValue> entry;
  std::string compactionVersion;
  std::int64_t elapsedMicros = 0;
};

struct KestrumWorkState {
  std::string sessionId;
  std::optional<std::string> leafId;
  std::int64_t workRevision = 0;
  std::string provenance;
  std::optional<KestrumValue> goal;
  std::vector<KestrumValue> todos;
  std::map<std::string, std::int64_t> lanes;
  std::optional<KestrumValue> runnableTodo;
  std::int64_t runnableCount = 0;
  std::string codeProgressSignature;
  std::optional<std::int64_t> lastWorkAt;
  std::int64_t entryCount = 0, elapsedMicros = 0;
};

struct KestrumBoardProjection {
  std::int64_t schemaVersion = 0;
  std::string producerId;
  std::int64_t processPID = 0;
  std::string processStartedAt, sourceFile, selectedLeafProvenance, workProvenance;
  KestrumValue session;
  std::vector<KestrumValue> collectionIssues;
  std::string raw;  // the whole result written back as JSON
};

struct KestrumGPUConsumer {
  std::int32_t pid = 0;
  std::string name;
  friend bool operator==(const KestrumGPUConsumer&, const KestrumGPUConsumer&) = default;
};

struct KestrumGPULockStatus {
  bool locked = false;
  std::string lockPath;
  std::optional<std::int32_t> holderPID;
  std::optional<std::string> processName;
  std::optional<std::int32_t> activePID;
  std::optional<std::string> activeProcessName, acquiredAt;
  std::optional<double> heldSeconds, holderCPUSeconds;
  std::vector<KestrumGPUConsumer> competingConsumers;
  friend bool operator==(const KestrumGPULockStatus&, const KestrumGPULockStatus&) = default;
};

struct KestrumPSIMatch {
  std::int64_t index = 0;
  double score = 0;
  friend bool operator==(const KestrumPSIMatch&, const KestrumPSIMatch&) = default;
};

namespace KestrumCore {

// The core's answer text taken over: parsed, released, an error object thrown.
KestrumValue take(char* text, const std::string& function);
// A value as compact JSON: whole numbers below 1e15 in magnitude without a fraction, other
// numbers in their shortest exact form. Throws std::domain_error for a non-finite number.
std::string encode(const KestrumValue& value);

std::string version();
KestrumSessionContext buildContext(const std::string& jsonlPath, const std::optional<std::string>& leafId,
                                   const std::optional<KestrumValue>& options);
KestrumCompactionPlan planCompaction(const std::string& jsonlPath, std::int32_t contextWindowTokens,
                                     std::int32_t keepRecentTurns, const std::optional<KestrumValue>& salienceScores);
KestrumValue planDiscipline(const std::string& jsonlPath, const std::optional<std::string>& leafId,
                            const std::optional<KestrumValue>& options);
KestrumValue planDisciplineMemory(const std::string& entriesJSON, const std::optional<std::string>& optionsJSON);
KestrumWorkState reduceWork(const std::string& jsonlPath);
KestrumBoardProjection boardProjection(const std::string& jsonlPathOrDirectory);
KestrumGPULockStatus gpuLockStatus(const std::optional<std::string>& lockPath);
bool isPureCPUBuild(const std::string& command);
// `bank` holds `count` vectors of 256 floats back to back; best score first.
std::vector<KestrumPSIMatch> psiShortlist(const std::vector<float>& query, const std::vector<float>& bank,
                                          std::int64_t count, std::int64_t topK);

KestrumGateRequest buildPrimovaneRequest(const KestrumValue& input);
KestrumGateDecision evaluatePolicy(const KestrumValue& rawResponse, const KestrumValue* context);

}  // namespace KestrumCore
}  // namespace velinto::native
