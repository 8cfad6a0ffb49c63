#include "gate/gate_standin.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "capi/operations.hpp"

namespace kc {

namespace {

constexpr const char* kPolicyId = "kestrum.operational.default.v5";
constexpr const char* kActions[] = {"send_now", "steer", "follow_up", "queue_todo",
                                    "interrupt_now", "edit_todo", "show_work", "answer_question"};

bool flag(const Json& input, const char* key) {
  const Json* v = input.find(key);
  return v && v->is_bool() ? v->boolean != 0 : true;
}

bool is_action(const std::string& name) {
  return std::any_of(std::begin(kActions), std::end(kActions), [&](const char* a) { return name == a; });
}

std::vector<std::string> default_offer(bool busy, bool interrupt, bool has_todos) {
  std::vector<std::string> out;
  if (busy) {
    out = {"steer", "follow_up", "answer_question", "show_work", "queue_todo"};
    if (has_todos) out.push_back("edit_todo");
    if (interrupt) out.push_back("interrupt_now");
  } else {
    out = {"send_now", "show_work", "queue_todo"};
    if (has_todos) out.push_back("edit_todo");
  }
  return out;
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push(Json::string_value(s));
  return a;
}

}  // namespace

Json build_primovane_request(const Json& input, Error& error) {
  if (!input.is_object()) {
    error.set("invalid_input", "Primovane input must be a JSON object");
    return Json();
  }
  std::string message = string_field(input, "message", "");
  if (message.empty()) {
    error.set("invalid_input", "Primovane input requires a message");
    return Json();
  }
  std::string phase = string_field(input, "phase", "idle");
  if (phase != "idle" && phase != "streaming" && phase != "tool") {
    error.set("invalid_input", "phase must be idle, streaming or tool");
    return Json();
  }
  const bool busy = phase != "idle";
  const Json* todos = input.find("todos");
  std::int64_t todo_count = 0;
  if (todos && todos->is_array()) {
    for (const Json& t : todos->items) {
      if (t.is_object() && !string_field(t, "id", "").empty()) ++todo_count;
    }
  }
  std::vector<std::string> offered;
  const Json* actions = input.find("actions");
  if (actions && actions->is_array()) {
    for (const Json& a : actions->items) {
      if (!a.is_string()) continue;
      if (!is_action(a.text)) {
        error.set("invalid_input", "Unknown gate action " + a.text);
        return Json();
      }
      if (std::find(offered.begin(), offered.end(), a.text) == offered.end()) offered.push_back(a.text);
    }
  } else {
    offered = default_offer(busy, flag(input, "interruptEnabled"), todo_count > 0);
  }
  if (offered.empty()) {
    error.set("invalid_input", "Primovane input offers no actions");
    return Json();
  }
  const bool timing = flag(input, "timing");
  const bool todo_target = flag(input, "todoTarget") && todo_count > 0;
  Json state = Json::object();
  state.put("message", Json::string_value(message));
  state.put("phase", Json::string_value(phase));
  state.put("busy", Json::boolean_value(busy));
  for (const char* key : {"goal", "currentTask", "todos", "recent", "recentTools"}) {
    if (const Json* v = input.find(key)) state.put(key, *v);
  }
  if (const Json* s = input.find("secondsSinceLastUserTurn"); s && s->is_number() && std::isfinite(s->number)) {
    state.put("secondsSinceLastUserTurn", *s);
  }
  Json questions = Json::array();
  Json action = Json::object();
  action.put("id", Json::string("action"));
  action.put("kind", Json::string("choice"));
  action.put("choices", strings(offered));
  questions.push(std::move(action));
  if (timing) {
    Json q = Json::object();
    q.put("id", Json::string("timing_kind"));
    q.put("kind", Json::string("choice"));
    q.put("choices", strings({"now", "later"}));
    questions.push(std::move(q));
  }
  if (todo_target) {
    Json q = Json::object();
    q.put("id", Json::string("todo_target"));
    q.put("kind", Json::string("todo"));
    questions.push(std::move(q));
  }
  Json out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("model", Json::string_value(string_field(input, "model", "kestrum-orn")));
  out.put("state", std::move(state));
  out.put("questions", std::move(questions));
  out.put("offeredActions", strings(offered));
  out.put("timingIncluded", Json::boolean_value(timing));
  out.put("todoTargetCount", Json::number_value(static_cast<double>(todo_target ? todo_count : 0)));
  out.put("policyId", Json::string(kPolicyId));
  return out;
}

Json evaluate_gate_policy(const Json& response, const Json* context, Error& error) {
  if (!response.is_object()) {
    error.set("invalid_response", "Primovane response must be a JSON object");
    return Json();
  }
  const Json empty = Json::object();
  const Json& ctx = context && context->is_object() ? *context : empty;
  std::string phase = string_field(ctx, "phase", "idle");
  const bool busy = phase != "idle";
  std::vector<std::string> offered;
  if (const Json* a = ctx.find("actions"); a && a->is_array()) {
    for (const Json& s : a->items) {
      if (s.is_string()) offered.push_back(s.text);
    }
  } else {
    offered = default_offer(busy, flag(ctx, "interruptEnabled"), false);
  }
  double threshold = 0.5;
  if (const Json* t = ctx.find("thresholds"); t && t->is_object()) {
    if (const Json* d = t->find("decision"); d && d->is_number()) threshold = d->number;
  }
  const std::string fallback = busy ? "follow_up" : "send_now";
  std::string decision = fallback, reason = "fallback", detail;
  double probability = 0, confidence = 0;
  const Json* answers = response.find("answers");
  if (!answers || !answers->is_object()) {
    detail = "response has no answers object";
  } else {
    std::string choice = string_field(*answers, "action", "");
    if (const Json* c = response.find("confidence"); c && c->is_number()) confidence = c->number;
    const Json* probs = response.find("probabilities");
    if (probs && probs->is_object()) {
      if (const Json* p = probs->find(choice); p && p->is_number()) probability = p->number;
    } else {
      probability = confidence;
    }
    if (std::find(offered.begin(), offered.end(), choice) == offered.end()) {
      detail = "answer is not an offered action: " + choice;
    } else if (confidence < 0 || confidence > 1 || probability < 0 || probability > 1) {
      detail = "confidence or probability outside 0..1";
    } else if (probability < threshold) {
      reason = "below_threshold";
      detail = "probability below the threshold";
    } else {
      decision = choice;
      reason = "accepted";
    }
  }
  Json out = Json::object();
  out.put("policyId", Json::string_value(string_field(ctx, "policyId", kPolicyId)));
  out.put("decision", Json::string_value(decision));
  out.put("appliedDisposition", Json::string_value(decision));
  out.put("reason", Json::string_value(reason));
  out.put("probability", Json::number_value(probability));
  out.put("threshold", Json::number_value(threshold));
  out.put("confidence", Json::number_value(confidence));
  out.put("probabilities", response.find("probabilities") ? *response.find("probabilities") : Json::object());
  out.put("timingKind", Json::string_value(answers ? string_field(*answers, "timing_kind", "") : ""));
  out.put("timingConfidence", Json::number_value(0));
  out.put("todoTarget", answers ? (answers->find("todo_target") ? *answers->find("todo_target") : Json()) : Json());
  out.put("todoTargetConfidence", Json::number_value(0));
  out.put("skipTimingCall", Json::boolean_value(false));
  out.put("busy", Json::boolean_value(busy));
  out.put("fallback", Json::boolean_value(reason != "accepted"));
  out.put("model", response.find("model") ? *response.find("model") : Json());
  out.put("usage", response.find("usage") ? *response.find("usage") : Json());
  out.put("detail", Json::string_value(detail));
  return out;
}

}  // namespace kc
