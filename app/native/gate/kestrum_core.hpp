// KestrumCore: the app's typed facade over the native core's C interface for the fast
// gate. Each operation writes its arguments as JSON, calls the core, takes the returned
// text (released with kc_free on every path), turns a core error object into a
// KestrumCoreError and decodes the rest into a record.
//
//   KestrumGateRequest req = KestrumCore::buildPrimovaneRequest(input);   // throws KestrumCoreError
//   KestrumGateDecision d = KestrumCore::evaluatePolicy(reply, &context);
//   auto offline = KestrumGateDecision::offline(true, kc::kGatePolicyId, "No Primovane tier answered");
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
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

namespace KestrumCore {

// The core's answer text taken over: parsed, released, an error object thrown.
KestrumValue take(char* text, const std::string& function);
// A value as compact JSON.
std::string encode(const KestrumValue& value);

KestrumGateRequest buildPrimovaneRequest(const KestrumValue& input);
KestrumGateDecision evaluatePolicy(const KestrumValue& rawResponse, const KestrumValue* context);

}  // namespace KestrumCore
}  // namespace velinto::native
