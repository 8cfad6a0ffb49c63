#include "kestrum_core.hpp"

#include <cmath>
#include <cstring>

#include "include/kestrumcore.h"

namespace velinto::native {
namespace {

const KestrumValue* member(const KestrumValue& v, const char* key) { return v.is_object() ? v.find(key) : nullptr; }

std::string requireString(const KestrumValue& v, const char* key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) throw KestrumCoreError::malformed(std::string("missing string field ") + key);
  return m->text;
}

bool requireBool(const KestrumValue& v, const char* key) {
  const auto* m = member(v, key);
  if (!m || !m->is_bool()) throw KestrumCoreError::malformed(std::string("missing boolean field ") + key);
  return m->boolean != 0;
}

std::int64_t requireInt64(const KestrumValue& v, const char* key) {
  const auto* m = member(v, key);
  if (!m || !m->is_number() || !std::isfinite(m->number))
    throw KestrumCoreError::malformed(std::string("missing numeric field ") + key);
  return kc::round_half_away(m->number);
}

std::optional<std::string> optionalString(const KestrumValue& v, const char* key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? std::optional(m->text) : std::nullopt;
}

std::optional<double> optionalDouble(const KestrumValue& v, const char* key) {
  const auto* m = member(v, key);
  return m && m->is_number() ? std::optional(m->number) : std::nullopt;
}

// The text the core gets: compact JSON, which must be UTF-8.
std::string argument(const KestrumValue& value) {
  std::string text = KestrumCore::encode(value);
  if (!kc::is_valid_utf8(text)) throw KestrumCoreError::malformed("could not encode JSON");
  return text;
}

}  // namespace

KestrumCoreError KestrumCoreError::library(std::string code, std::string message) {
  const std::string description = "KestrumCore " + code + ": " + message;
  return KestrumCoreError(Kind::library, std::move(code), std::move(message), description);
}

KestrumCoreError KestrumCoreError::malformed(std::string text) {
  const std::string description = "KestrumCore malformed result: " + text;
  return KestrumCoreError(Kind::malformed, "", std::move(text), description);
}

KestrumGateDecision KestrumGateDecision::offline(bool busy, const std::string& policyId, const std::string& detail) {
  KestrumGateDecision d;
  d.policyId = policyId;
  d.appliedDisposition = busy ? "steer" : "send_now";
  d.reason = "offline_fallback";
  d.busy = busy;
  d.fallback = d.appliedDisposition;
  d.detail = detail;
  return d;
}

namespace KestrumCore {

KestrumValue take(char* text, const std::string& function) {
  if (!text) throw KestrumCoreError::malformed(function + " returned no result");
  std::string bytes(text);
  kc_free(text);  // released once, before anything can throw
  std::string readable;
  kc::append_valid_utf8(readable, bytes);
  KestrumValue value;
  std::string error;
  if (!kc::parse_json(readable, value, error))
    throw KestrumCoreError::malformed(function + " returned invalid JSON: " + error);
  if (const auto* ok = member(value, "ok"); ok && ok->is_bool() && !ok->boolean) {
    const KestrumValue* err = member(value, "error");
    const auto code = err ? optionalString(*err, "code") : std::nullopt;
    const auto message = err ? optionalString(*err, "message") : std::nullopt;
    throw KestrumCoreError::library(code.value_or("unknown"), message.value_or("unknown error"));
  }
  return value;
}

KestrumGateRequest buildPrimovaneRequest(const KestrumValue& input) {
  const std::string text = argument(input);
  const KestrumValue v = take(kc_gate_build_primovane_request_json(text.c_str()), "gate.build_request");
  KestrumGateRequest r;
  r.model = requireString(v, "model");
  const auto* state = member(v, "state");
  r.state = state ? *state : KestrumValue::object();
  const auto* questions = member(v, "questions");
  r.questions = questions ? *questions : KestrumValue::object();
  if (const auto* offered = member(v, "offeredActions"); offered && offered->is_array())
    for (const auto& a : offered->items)
      if (a.is_string()) r.offeredActions.push_back(a.text);
  r.timingIncluded = requireBool(v, "timingIncluded");
  r.todoTargetCount = requireInt64(v, "todoTargetCount");
  r.policyId = requireString(v, "policyId");
  r.elapsedMicros = requireInt64(v, "elapsedMicros");
  return r;
}

KestrumGateDecision evaluatePolicy(const KestrumValue& rawResponse, const KestrumValue* context) {
  const std::string response = argument(rawResponse);
  const std::optional<std::string> contextText = context ? std::optional(argument(*context)) : std::nullopt;
  const KestrumValue v = take(kc_gate_evaluate_policy_json(response.c_str(), contextText ? contextText->c_str() : nullptr),
                              "gate.evaluate_policy");
  KestrumGateDecision d;
  if (const auto* p = member(v, "probabilities"); p && p->is_object()) {
    d.probabilities.emplace();
    for (const auto& [key, value] : p->members)
      if (value.is_number()) d.probabilities->emplace(key, value.number);
  }
  d.policyId = requireString(v, "policyId");
  d.decision = optionalString(v, "decision");
  d.appliedDisposition = requireString(v, "appliedDisposition");
  d.reason = requireString(v, "reason");
  d.probability = optionalDouble(v, "probability");
  d.threshold = optionalDouble(v, "threshold");
  d.confidence = optionalDouble(v, "confidence");
  d.timingKind = optionalString(v, "timingKind");
  d.timingConfidence = optionalDouble(v, "timingConfidence");
  d.todoTarget = optionalString(v, "todoTarget");
  d.todoTargetConfidence = optionalDouble(v, "todoTargetConfidence");
  d.skipTimingCall = requireBool(v, "skipTimingCall");
  d.busy = requireBool(v, "busy");
  d.fallback = requireString(v, "fallback");
  d.model = optionalString(v, "model");
  if (const auto* u = member(v, "usage"); u && !u->is_null()) d.usage = *u;
  d.detail = optionalString(v, "detail");
  return d;
}

}  // namespace KestrumCore
}  // namespace velinto::native
