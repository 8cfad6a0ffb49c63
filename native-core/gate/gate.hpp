// The fast gate inside the native core: the question sheet the fast decision tiers answer
// about a message written while an agent works (the request builder with its question
// catalogue), and the policy that judges a tier's answers into the gate decision. Pure
// functions of their inputs; safe on any thread.
//
//   kc::Error err;
//   kc::Json request = kc::build_primovane_request(input, err);        // null + err on bad input
//   kc::Json decision = kc::evaluate_gate_policy(response, &context, err);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kc {

inline constexpr const char* kGatePolicyId = "kestrum.operational.default.v5";

// The default offer of actions for an agent's state.
std::vector<std::string> gate_offered_actions(bool busy, bool interrupt_enabled, bool has_todos);
// The text by which a tier recognises an action; "" for a name that is no gate action.
const char* gate_criterion(std::string_view action);
// The instructions of the "action" question.
const char* gate_action_instructions();

Json build_primovane_request(const Json& input, Error& error);

// One answer of a tier, read tolerantly.
struct AnswerView {
  bool present = false;
  std::string type;
  std::string choice;
  double confidence = -1;  // -1: missing
  double probability = 0;  // a yes/no answer's probability of yes
  Json probabilities;      // copied as received
};
bool read_answer(const Json& answers, std::string_view id, AnswerView& view);

struct GateThresholds {
  double send_now = 0, steer = 0, follow_up = 0, queue_todo = 0.52, edit_todo = 0.75, answer_question = 0.6,
         show_work = 0.75, interrupt_now = 0.55;
  double for_action(std::string_view action) const;
  double* slot(std::string_view action);
};

Json evaluate_gate_policy(const Json& response, const Json* context, Error& error);

}  // namespace kc
