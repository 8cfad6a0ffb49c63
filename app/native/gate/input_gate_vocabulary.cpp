#include "input_gate_vocabulary.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/digest.hpp"
#include "gate/gate.hpp"
#include "gate_text.hpp"

namespace velinto::native {
namespace {

// Compact JSON with every object's keys in byte order and numbers in their shortest form,
// so a digest does not depend on how the document was put together.
void writeCanonical(const KestrumValue& v, std::string& out) {
  switch (v.kind) {
    case kc::Json::Kind::Object: {
      std::vector<const kc::Json::Member*> members;
      for (const auto& m : v.members) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += kc::write_json(KestrumValue::string_value(members[i]->first));
        out += ':';
        writeCanonical(members[i]->second, out);
      }
      out += '}';
      return;
    }
    case kc::Json::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeCanonical(v.items[i], out);
      }
      out += ']';
      return;
    case kc::Json::Kind::Number: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.number);
      out.append(buf, r.ptr);
      return;
    }
    default:
      out += kc::write_json(v);
  }
}

std::string sha256Hex(const std::string& text) { return base::digest::sha256(text).substr(7); }  // without "sha256:"

KestrumValue str(const std::string& s) { return KestrumValue::string_value(s); }
KestrumValue num(double d) { return KestrumValue::number_value(d); }

std::optional<std::int64_t> usageCount(const std::optional<KestrumValue>& usage, const char* key, const char* other) {
  if (!usage || !usage->is_object()) return std::nullopt;
  for (const char* k : {key, other})
    if (const auto* v = usage->find(k); v && v->is_number() && std::isfinite(v->number)) return kc::round_half_away(v->number);
  return std::nullopt;
}

}  // namespace

std::string rawValue(NativeGateDisposition d) {
  switch (d) {
    case NativeGateDisposition::sendNow: return "send_now";
    case NativeGateDisposition::steer: return "steer";
    case NativeGateDisposition::followUp: return "follow_up";
    case NativeGateDisposition::queueTodo: return "queue_todo";
    case NativeGateDisposition::editTodo: return "edit_todo";
    case NativeGateDisposition::interruptNow: return "interrupt_now";
    case NativeGateDisposition::showWork: return "show_work";
    case NativeGateDisposition::answerQuestion: return "answer_question";
  }
  return "send_now";
}

std::optional<NativeGateDisposition> dispositionFromRaw(const std::string& raw) {
  for (auto d : kAllDispositions)
    if (rawValue(d) == raw) return d;
  return std::nullopt;
}

std::string rawValue(NativeGatePhase p) {
  switch (p) {
    case NativeGatePhase::idle: return "idle";
    case NativeGatePhase::streaming: return "streaming";
    case NativeGatePhase::tool: return "tool";
  }
  return "idle";
}

std::optional<NativeGatePhase> phaseFromRaw(const std::string& raw) {
  for (auto p : {NativeGatePhase::idle, NativeGatePhase::streaming, NativeGatePhase::tool})
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

namespace NativeInputGate {

const std::map<NativeGateDisposition, double>& thresholds() {
  static const std::map<NativeGateDisposition, double> table = [] {
    const kc::GateThresholds defaults;  // the same numbers the core's policy applies
    std::map<NativeGateDisposition, double> t;
    for (auto d : kAllDispositions) t[d] = defaults.for_action(rawValue(d));
    return t;
  }();
  return table;
}

const std::map<NativeGateDisposition, std::string>& actionCriteria() {
  static const std::map<NativeGateDisposition, std::string> table = [] {
    std::map<NativeGateDisposition, std::string> t;
    for (auto d : kAllDispositions) t[d] = kc::gate_criterion(rawValue(d));
    return t;
  }();
  return table;
}

const std::string& questionInstructions() {
  static const std::string text = kc::gate_action_instructions();
  return text;
}

const std::string& questionDigest() {
  static const std::string digest = [] {
    KestrumValue criteria = KestrumValue::object();
    for (auto d : kAllDispositions) criteria.put(rawValue(d), str(actionCriteria().at(d)));
    KestrumValue q = KestrumValue::object();
    q.put("criteria", std::move(criteria));
    q.put("instructions", str(questionInstructions()));
    q.put("key", str("action"));
    q.put("version", num(1));
    std::string text;
    writeCanonical(q, text);
    return sha256Hex(text);
  }();
  return digest;
}

const std::string& policyDigest() {
  static const std::string digest = [] {
    KestrumValue actions = KestrumValue::object();
    for (auto d : kAllDispositions) {
      KestrumValue a = KestrumValue::object();
      a.put("enabled", KestrumValue::boolean_value(true));
      a.put("threshold", num(thresholds().at(d)));
      actions.put(rawValue(d), std::move(a));
    }
    KestrumValue classifier = KestrumValue::object();
    classifier.put("model", str("kestrum-orn"));
    classifier.put("provider", str("kestrum-classifier"));
    KestrumValue p = KestrumValue::object();
    p.put("actions", std::move(actions));
    p.put("classifier", std::move(classifier));
    p.put("kind", str("operational"));
    p.put("policyId", str(kPolicyId));
    p.put("questionDigest", str(questionDigest()));
    p.put("vocabularyVersion", num(1));
    std::string text;
    writeCanonical(p, text);
    return std::string(kPolicyId) + ":" + sha256Hex(text).substr(0, 16);
  }();
  return digest;
}

std::vector<NativeGateDisposition> offeredActions(bool isBusy, bool interruptEnabled, bool hasQueuedTodos) {
  std::vector<NativeGateDisposition> out;
  for (const auto& name : kc::gate_offered_actions(isBusy, interruptEnabled, hasQueuedTodos))
    out.push_back(*dispositionFromRaw(name));
  return out;
}

KestrumValue gateInput(const std::string& text, NativeGatePhase phase, const NativeGateStateFacts& facts,
                       std::int64_t steerCount, std::int64_t followUpCount,
                       const std::vector<NativeGateDisposition>& offered, bool interruptEnabled) {
  KestrumValue in = KestrumValue::object();
  in.put("message", str(gate::firstCharacters(text, 2000)));
  in.put("phase", str(rawValue(phase)));
  if (facts.goal) {
    KestrumValue g = KestrumValue::object();
    g.put("id", str(facts.goal->id));
    g.put("objective", str(facts.goal->objective));
    g.put("status", str(facts.goal->status));
    g.put("held", KestrumValue::boolean_value(facts.goal->held));
    in.put("goal", std::move(g));
  } else {
    in.put("goal", KestrumValue());
  }
  if (facts.currentTask) {
    KestrumValue t = KestrumValue::object();
    t.put("id", str(facts.currentTask->id));
    t.put("title", str(facts.currentTask->title));
    t.put("lane", str(facts.currentTask->lane));
    in.put("currentTask", std::move(t));
  } else {
    in.put("currentTask", KestrumValue());
  }
  KestrumValue todos = KestrumValue::array();
  for (const auto& t : facts.todos) {
    KestrumValue o = KestrumValue::object();
    o.put("id", str(t.id));
    o.put("title", str(t.title));
    KestrumValue notes = KestrumValue::array();
    for (const auto& n : t.notes) notes.push(str(n));
    o.put("notes", std::move(notes));
    todos.push(std::move(o));
  }
  in.put("todos", std::move(todos));
  KestrumValue recent = KestrumValue::array();
  for (const auto& r : facts.recent) {
    KestrumValue o = KestrumValue::object();
    o.put("role", str(r.role));
    o.put("text", str(r.text));
    recent.push(std::move(o));
  }
  in.put("recent", std::move(recent));
  KestrumValue queue = KestrumValue::object();
  queue.put("steer", num(static_cast<double>(steerCount)));
  queue.put("followUp", num(static_cast<double>(followUpCount)));
  in.put("queue", std::move(queue));
  KestrumValue actions = KestrumValue::array();
  for (auto d : offered) actions.push(str(rawValue(d)));
  in.put("actions", std::move(actions));
  in.put("interruptEnabled", KestrumValue::boolean_value(interruptEnabled));
  in.put("timing", KestrumValue::boolean_value(true));
  in.put("todoTarget", KestrumValue::boolean_value(true));
  return in;
}

NativeGateClassification classificationFrom(const KestrumPrimovaneCascade::Outcome& outcome, NativeGatePhase phase,
                                            std::int64_t latencyMs) {
  const KestrumGateDecision& d = outcome.decision;
  NativeGateClassification c;
  if (d.decision) c.rawDecision = dispositionFromRaw(*d.decision);
  c.appliedDisposition = dispositionFromRaw(d.appliedDisposition)
                             .value_or(phase == NativeGatePhase::idle ? NativeGateDisposition::sendNow
                                                                      : NativeGateDisposition::followUp);
  const bool known = d.reason == "classified" || d.reason == "low_confidence" || d.reason == "invalid_result";
  c.reason = known ? d.reason : "classifier_unavailable";
  c.applied = d.reason == "classified";
  c.probability = d.probability;
  c.confidence = d.confidence;
  c.probabilities = d.probabilities;
  c.timingKind = d.timingKind;
  c.timingConfidence = d.timingConfidence;
  c.todoTarget = d.todoTarget;
  c.todoTargetConfidence = d.todoTargetConfidence;
  c.modelReported = d.model;
  c.inputTokens = usageCount(d.usage, "input_tokens", "prompt_tokens");
  c.outputTokens = usageCount(d.usage, "output_tokens", "completion_tokens");
  if (d.detail) {
    c.detail = d.detail;
  } else {
    std::string joined;
    for (const auto& a : outcome.attempts) joined += (joined.empty() ? "" : "; ") + a;
    c.detail = joined;
  }
  c.tier = KestrumPrimovaneCascade::rawValue(outcome.tier);
  c.classifierProvider = "primovane:" + *c.tier;
  c.latencyMs = std::max<std::int64_t>(latencyMs, 0);
  return c;
}

}  // namespace NativeInputGate
}  // namespace velinto::native
