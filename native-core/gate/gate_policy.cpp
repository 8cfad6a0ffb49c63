// The gate policy: a tier's answers judged against the offered actions and thresholds. It
// never trusts the tier: answers in the wrong form give an "invalid_result" decision, which
// sends the cascade to the next tier.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "capi/operations.hpp"
#include "gate/gate.hpp"

namespace kc {
namespace {

constexpr const char* kTimingKinds[] = {"ready", "future_time", "external_condition"};

Json num(double v) { return Json::number_value(v); }
Json str(std::string s) { return Json::string_value(std::move(s)); }
Json num_or_null(double v, bool present) { return present ? num(v) : Json(); }

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::vector<std::string> non_empty_strings(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const Json& e : array->items)
    if (e.is_string() && !e.text.empty()) out.push_back(e.text);
  return out;
}

// The text cut to at most `limit` bytes without splitting a character.
std::string cut_bytes(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

struct Context {
  std::string phase;
  bool busy = false;
  std::string policy_id;
  std::string fallback;
  GateThresholds thresholds;
  std::vector<std::string> offered;
  std::vector<std::string> todo_ids;
};

Context read_context(const Json* given) {
  const Json empty = Json::object();
  const Json& ctx = given && given->is_object() ? *given : empty;
  Context c;
  c.phase = string_field(ctx, "phase", "idle");
  c.busy = c.phase != "idle";
  const Json* interrupt = ctx.find("interruptEnabled");
  const bool interrupt_enabled = interrupt && interrupt->is_bool() ? interrupt->boolean != 0 : true;
  c.policy_id = string_field(ctx, "policyId", kGatePolicyId);
  c.fallback = c.busy ? "steer" : "send_now";
  if (const Json* t = ctx.find("thresholds"); t && t->is_object())
    for (const auto& [key, value] : t->members)
      if (double* slot = c.thresholds.slot(key); slot && value.is_number()) *slot = value.number;
  c.offered = non_empty_strings(ctx.find("actions"));
  if (c.offered.empty()) c.offered = gate_offered_actions(c.busy, interrupt_enabled, true);
  c.todo_ids = non_empty_strings(ctx.find("todoIds"));
  return c;
}

void put_missing_answers(Json& out, const Context& c, const char* detail) {
  out.put("decision", Json());
  out.put("appliedDisposition", str(c.fallback));
  out.put("reason", str("invalid_result"));
  for (const char* key : {"probability", "threshold", "confidence", "probabilities", "timingKind", "timingConfidence",
                          "todoTarget", "todoTargetConfidence"})
    out.put(key, Json());
  out.put("skipTimingCall", Json::boolean_value(false));
  out.put("detail", Json::string(detail));
}

void put_rejected(Json& out, const Context& c, Json confidence, const AnswerView& view, std::string detail) {
  out.put("decision", Json());
  out.put("appliedDisposition", str(c.fallback));
  out.put("reason", str("invalid_result"));
  out.put("probability", Json());
  out.put("threshold", Json());
  out.put("confidence", std::move(confidence));
  out.put("probabilities", view.probabilities);
  out.put("detail", str(std::move(detail)));
}

// The action answer decides: checked in order, the first failing check rejects it.
void decide_by_action(Json& out, const Context& c, const AnswerView& view, const Json& usage) {
  if (view.type != "choice" || view.choice.empty() || !contains(c.offered, view.choice))
    return put_rejected(out, c, num_or_null(view.confidence, view.confidence >= 0), view,
                        "Primovane action answer is not an offered choice");
  if (!(view.confidence >= 0 && view.confidence <= 1))
    return put_rejected(out, c, Json(), view, "Primovane confidence is outside 0..1");
  const Json& probs = view.probabilities;
  if (!probs.is_object() || probs.members.size() != c.offered.size())
    return put_rejected(out, c, num(view.confidence), view,
                        "Primovane probabilities do not cover exactly the offered actions");
  double sum = 0, p = 0;
  for (const auto& action : c.offered) {
    const Json* v = probs.find(action);
    if (!v || !v->is_number() || !std::isfinite(v->number) || v->number < 0 || v->number > 1)
      return put_rejected(out, c, num(view.confidence), view, "Primovane probability for " + action + " is invalid");
    sum += v->number;
    if (action == view.choice) p = v->number;
  }
  if (std::fabs(sum - 1) > 0.02)
    return put_rejected(out, c, num(view.confidence), view, "Primovane probability distribution does not sum to 1");
  const double t = c.thresholds.for_action(view.choice);
  out.put("decision", str(view.choice));
  out.put("probability", num(p));
  out.put("threshold", num(t));
  out.put("confidence", num(view.confidence));
  out.put("probabilities", probs);
  if (p >= t) {
    out.put("appliedDisposition", str(view.choice));
    out.put("reason", str("classified"));
    out.put("detail", Json());
  } else {
    out.put("appliedDisposition", str(c.fallback));
    out.put("reason", str("low_confidence"));
    const std::string name = view.choice, fallback = c.fallback;
    const int n = std::snprintf(nullptr, 0, "Low confidence for %s (p=%.2f < %.2f); routed to %s.", name.c_str(), p, t,
                                fallback.c_str());
    std::string detail(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(detail.data(), detail.size(), "Low confidence for %s (p=%.2f < %.2f); routed to %s.", name.c_str(),
                  p, t, fallback.c_str());
    detail.pop_back();
    out.put("detail", str(cut_bytes(std::move(detail), 255)));
  }
  out.put("usage", usage);
}

double board_member(const AnswerView& board, const char* key) {
  if (!board.present || !board.probabilities.is_object()) return 0;
  const Json* v = board.probabilities.find(key);
  return v && v->is_number() && std::isfinite(v->number) ? v->number : 0;
}

// The yes/no and board answers decide; this path never rejects.
void decide_by_orthogonal(Json& out, const Context& c, const AnswerView& stop, const AnswerView& defer,
                          const AnswerView& info, const AnswerView& board, const Json& usage) {
  const double p_stop = stop.present ? stop.probability : 0;
  const double p_defer = defer.present ? defer.probability : 0;
  const double p_info = info.present ? info.probability : 0;
  const double p_show = board_member(board, "show_work");
  const double p_edit = board_member(board, "edit_todo");
  const double r = std::min(std::max(1 - std::max({p_stop, p_defer, p_info, p_show, p_edit}), 0.0), 1.0);
  auto offered = [&](const char* a) { return contains(c.offered, a); };
  auto reaches = [&](const char* a, double p) { return offered(a) && p >= c.thresholds.for_action(a); };
  std::string choice = offered("steer") ? "steer" : c.fallback;
  double p = r;
  if (reaches("interrupt_now", p_stop)) {
    choice = "interrupt_now", p = p_stop;
  } else if (reaches("show_work", p_show)) {
    choice = "show_work", p = p_show;
  } else if (reaches("edit_todo", p_edit)) {
    choice = "edit_todo", p = p_edit;
  } else if (reaches("answer_question", p_info) &&
             (!offered("queue_todo") || p_defer < c.thresholds.for_action("queue_todo"))) {
    choice = "answer_question", p = p_info;
  } else if (reaches("queue_todo", p_defer)) {
    choice = "queue_todo", p = p_defer;
  }
  Json probabilities = Json::object();
  probabilities.put("interrupt_now", num(p_stop));
  probabilities.put("queue_todo", num(p_defer));
  probabilities.put("answer_question", num(p_info));
  probabilities.put("show_work", num(p_show));
  probabilities.put("edit_todo", num(p_edit));
  probabilities.put("steer", num(r));
  out.put("decision", str(choice));
  out.put("appliedDisposition", str(choice));
  out.put("reason", str("classified"));
  out.put("probability", num(p));
  out.put("threshold", num(c.thresholds.for_action(choice)));
  out.put("confidence", num(p));
  out.put("probabilities", std::move(probabilities));
  out.put("detail", Json());
  out.put("usage", usage);
}

}  // namespace

namespace {
double GateThresholds::*member_of(std::string_view action) {
  if (action == "send_now") return &GateThresholds::send_now;
  if (action == "steer") return &GateThresholds::steer;
  if (action == "follow_up") return &GateThresholds::follow_up;
  if (action == "queue_todo") return &GateThresholds::queue_todo;
  if (action == "edit_todo") return &GateThresholds::edit_todo;
  if (action == "answer_question") return &GateThresholds::answer_question;
  if (action == "show_work") return &GateThresholds::show_work;
  if (action == "interrupt_now") return &GateThresholds::interrupt_now;
  return nullptr;
}
}  // namespace

double GateThresholds::for_action(std::string_view action) const {
  auto m = member_of(action);
  return m ? this->*m : 0;
}

double* GateThresholds::slot(std::string_view action) {
  auto m = member_of(action);
  return m ? &(this->*m) : nullptr;
}

bool read_answer(const Json& answers, std::string_view id, AnswerView& view) {
  view = AnswerView{};
  const Json* a = answers.is_object() ? answers.find(id) : nullptr;
  if (!a || !a->is_object()) return false;
  view.present = true;
  view.type = string_field(*a, "type", "");
  if (const Json* c = a->find("choice"); c && c->is_string()) {
    view.choice = c->text;
  } else {
    view.choice = string_field(*a, "value", "");
  }
  if (const Json* c = a->find("confidence"); c && c->is_number()) view.confidence = c->number;
  if (const Json* p = a->find("probabilities")) view.probabilities = *p;
  if (const Json* n = a->find("noul"); n && n->is_number()) {
    view.probability = n->number;
  } else if (const Json* q = a->find("probability"); q && q->is_number()) {
    view.probability = q->number;
  }
  return true;
}

Json evaluate_gate_policy(const Json& response, const Json* context, Error& error) {
  const Context c = read_context(context);
  if (!response.is_object()) {
    error.set("invalid_response", "Primovane response must be a JSON object");
    return Json();
  }
  Json out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("schemaVersion", num(1));
  out.put("policyId", str(c.policy_id));
  out.put("busy", Json::boolean_value(c.busy));
  out.put("fallback", str(c.fallback));
  out.put("phase", str(c.phase));
  const Json* model = response.find("model");
  out.put("model", model && model->is_string() ? *model : Json());

  const Json* answers = response.find("answers");
  if (!answers || !answers->is_object()) {
    put_missing_answers(out, c, "Primovane response has no answers object");
    return out;
  }
  AnswerView action, stop, defer, info, board;
  const bool has_action = read_answer(*answers, "action", action) || read_answer(*answers, "disposition", action);
  read_answer(*answers, "stop_current", stop);
  read_answer(*answers, "defer_to_todo", defer);
  read_answer(*answers, "pure_info_question", info);
  read_answer(*answers, "board_action", board);
  if (!has_action && !stop.present && !defer.present && !info.present && !board.present) {
    put_missing_answers(out, c, "Primovane response has no action or orthogonal gate answers");
    return out;
  }

  AnswerView timing;
  std::string kind;
  double timing_confidence = -1;
  auto take_timing = [&] {
    if (std::find(std::begin(kTimingKinds), std::end(kTimingKinds), timing.choice) != std::end(kTimingKinds)) {
      kind = timing.choice;
      timing_confidence = timing.confidence;
    }
  };
  if (read_answer(*answers, "timing_kind", timing) && !timing.choice.empty()) {
    take_timing();
  } else if (read_answer(*answers, "timing", timing) && !timing.choice.empty()) {
    take_timing();
  }
  const bool timing_kind_written = !kind.empty() && timing_confidence >= 0.65;
  out.put("timingKind", timing_kind_written ? str(kind) : Json());
  out.put("timingConfidence", num_or_null(timing_confidence, timing_confidence >= 0));
  out.put("skipTimingCall", Json::boolean_value(timing_kind_written && kind == "ready"));

  AnswerView target;
  std::string todo_target;
  double target_confidence = -1;
  if (read_answer(*answers, "todo_target", target) && !target.choice.empty()) {
    target_confidence = target.confidence;
    if (target.choice != "none" && (c.todo_ids.empty() || contains(c.todo_ids, target.choice)))
      todo_target = target.choice;
  }
  out.put("todoTarget", todo_target.empty() ? Json() : str(todo_target));
  out.put("todoTargetConfidence", num_or_null(target_confidence, target_confidence >= 0));

  const Json* usage_member = response.find("usage");
  const Json usage = usage_member ? *usage_member : Json();
  if (has_action) {
    decide_by_action(out, c, action, usage);
  } else {
    decide_by_orthogonal(out, c, stop, defer, info, board, usage);
  }
  return out;
}

}  // namespace kc
