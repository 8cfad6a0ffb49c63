// The fast gate's request builder and policy through the exported entries: the question
// sheet for each agent state, bounded state texts, and the policy's verdicts on well and
// badly formed tier answers.
#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"

using kc::Json;
using kctest::take;

namespace {

Json build(const std::string& input) { return take(kc_gate_build_primovane_request_json(input.c_str())); }
Json judge(const std::string& response, const char* context = nullptr) {
  return take(kc_gate_evaluate_policy_json(response.c_str(), context));
}
std::string keys(const Json* object) {
  std::string out;
  if (!object) return "(none)";
  for (const auto& m : object->members) out += (out.empty() ? "" : ",") + m.first;
  return out;
}
std::string text(const Json& doc, const char* key) {
  const Json* v = doc.find(key);
  if (!v) return "(missing)";
  if (v->is_number()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v->number);
    return buf;
  }
  return v->is_null() ? "null" : v->is_string() ? v->text : kc::write_json(*v);
}

}  // namespace

TEST(GateRequest, QuestionsForEachState) {
  const struct {
    const char* name;
    std::string input, offer, questions, board;
    double todo_count;
  } kCases[] = {
      {"idle, nothing but a message", R"({"message":"hi"})", R"(["send_now","show_work","queue_todo"])",
       "action,timing_kind", "", 0},
      {"busy, default offer, one todo", R"({"message":"hi","phase":"streaming","todos":[{"id":"t1","title":"T"}]})",
       R"(["steer","follow_up","answer_question","show_work","queue_todo","edit_todo","interrupt_now"])",
       "stop_current,defer_to_todo,pure_info_question,board_action,timing_kind,todo_target", "none,show_work,edit_todo", 1},
      {"busy, no interrupt, no todos", R"({"message":"hi","phase":"tool","interruptEnabled":false})",
       R"(["steer","follow_up","answer_question","show_work","queue_todo"])",
       "defer_to_todo,pure_info_question,board_action,timing_kind", "none,show_work", 0},
      {"busy, explicit steer and follow-up", R"({"message":"hi","phase":"tool","actions":["steer","follow_up"]})",
       R"(["steer","follow_up"])", "action,timing_kind", "", 0},
      {"actions not an array: default", R"({"message":"hi","actions":"steer"})",
       R"(["send_now","show_work","queue_todo"])", "action,timing_kind", "", 0},
      {"junk elements skipped", R"({"message":"hi","actions":[1,"","steer"]})", R"(["steer"])", "action,timing_kind", "", 0},
      {"explicit interrupt despite the flag", R"({"message":"hi","interruptEnabled":false,"actions":["interrupt_now"]})",
       R"(["interrupt_now"])", "action,timing_kind", "", 0},
      {"idle never asks the yes/no questions", R"({"message":"hi","actions":["interrupt_now","queue_todo"],"timing":false})",
       R"(["interrupt_now","queue_todo"])", "action", "", 0},
      {"timing as a string counts as true", R"({"message":"hi","timing":"yes"})", R"(["send_now","show_work","queue_todo"])",
       "action,timing_kind", "", 0},
      {"phase as a number counts as idle", R"({"message":"hi","phase":3})", R"(["send_now","show_work","queue_todo"])",
       "action,timing_kind", "", 0},
      {"bad todos do not count", R"({"message":"hi","todos":[{"id":""},{"title":"x"},{"id":5},"t"]})",
       R"(["send_now","show_work","queue_todo"])", "action,timing_kind", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json r = build(c.input);
    ASSERT_TRUE(r.find("ok") && r.find("ok")->is_true()) << kc::write_json(r);
    EXPECT_EQ(kc::write_json(*r.find("offeredActions")), c.offer);
    EXPECT_EQ(kc::write_json(*r.find("state")->find("actions")), c.offer);
    EXPECT_EQ(keys(r.find("questions")), c.questions);
    if (!c.board.empty()) {
      EXPECT_EQ(keys(r.find("questions")->find("board_action")->find("criteria")), c.board);
    }
    EXPECT_EQ(r.find("todoTargetCount")->number, c.todo_count);
  }
}

TEST(GateRequest, Refusals) {
  const struct {
    const char* input;
    const char* message;
  } kCases[] = {
      {R"({"message":"x","phase":""})", "phase must be idle, streaming or tool"},
      {R"({"message":"x","phase":"Idle"})", "phase must be idle, streaming or tool"},
      {R"({"message":"x","actions":["steer","Steer"]})", "Unknown gate action Steer"},
      {R"({"message":"x","actions":["edit_todo"]})", "Primovane input offers no actions"},
      {R"({"message":7})", "Primovane input requires a message"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    Json doc = build(c.input);
    EXPECT_EQ(kctest::error_code(doc), "invalid_input");
    EXPECT_EQ(kctest::error_message(doc), c.message);
  }
}

TEST(GateRequest, StateIsCondensed) {
  std::string recent, tools, title;
  for (int i = 0; i < 9; ++i) recent += R"({"role":"user","text":"m)" + std::to_string(i) + R"("},7,)";
  for (int i = 0; i < 7; ++i) tools += "\"t" + std::to_string(i) + "\",";
  for (int i = 0; i < 200; ++i) title += "\xC3\xA9";  // two bytes each
  Json r = build(R"({"message":"hi","message":"second","recent":[)" + recent + R"("x"],"recentTools":[)" + tools +
                 R"(1],"currentTask":{"id":"c","title":")" + title + R"("},"goal":{"id":"g"},"queue":{"steer":2.9,"followUp":-1.5},)"
                 R"("secondsSinceLastUserTurn":12.5,"todos":[{"id":"a","title":"A","notes":["n",3]},{"id":"a","title":"B"},{"id":"none","title":"N"}]})");
  const Json& state = *r.find("state");
  EXPECT_EQ(keys(&state), "vocabularyVersion,message,goal,currentTask,todos,run,recent,recentTools,"
                          "secondsSinceLastUserTurn,queue,actions");
  EXPECT_EQ(text(state, "message"), "hi");  // the first of a repeated key counts
  EXPECT_EQ(state.find("recent")->items.size(), 6u);
  EXPECT_EQ(text(state.find("recent")->items[0], "text"), "m3");
  EXPECT_EQ(kc::write_json(*state.find("recentTools")), R"(["t2","t3","t4","t5","t6"])");
  EXPECT_EQ(state.find("currentTask")->find("title")->text.size(), 240u);
  EXPECT_EQ(text(*state.find("currentTask"), "lane"), "in_progress");
  EXPECT_EQ(kc::write_json(*state.find("goal")), R"({"id":"g","objective":"","status":"active","held":false})");
  EXPECT_EQ(kc::write_json(*state.find("queue")), R"({"steer":2,"followUp":-1})");
  EXPECT_EQ(text(state, "secondsSinceLastUserTurn"), "12.5");
  EXPECT_EQ(kc::write_json(*state.find("todos")->items[0].find("notes")), R"(["n"])");
  // Repeated ids: one criterion at the first position with the last title; a todo named
  // "none" shares the closing choice's criterion.
  EXPECT_EQ(r.find("todoTargetCount")->number, 3);
  EXPECT_EQ(kc::write_json(*r.find("questions")->find("todo_target")->find("criteria")),
            R"({"a":"B","none":"The message does not change one existing queued todo."})");
  Json plain = build(R"({"message":"hi","goal":"g","secondsSinceLastUserTurn":"5","queue":{"steer":"2"}})");
  EXPECT_EQ(text(*plain.find("state"), "goal"), "null");
  EXPECT_EQ(text(*plain.find("state"), "secondsSinceLastUserTurn"), "null");
  EXPECT_EQ(kc::write_json(*plain.find("state")->find("queue")), R"({"steer":0,"followUp":0})");
}

TEST(GatePolicy, ContextDefaults) {
  Json idle = judge(R"({"answers":{}})");
  EXPECT_EQ(text(idle, "phase"), "idle");
  EXPECT_EQ(text(idle, "busy"), "false");
  EXPECT_EQ(text(idle, "fallback"), "send_now");
  EXPECT_EQ(text(idle, "policyId"), "kestrum.operational.default.v5");
  EXPECT_EQ(keys(&idle), "ok,schemaVersion,policyId,busy,fallback,phase,model,decision,appliedDisposition,reason,"
                         "probability,threshold,confidence,probabilities,timingKind,timingConfidence,todoTarget,"
                         "todoTargetConfidence,skipTimingCall,detail,elapsedMicros");
  // The default offer shows in which actions an action answer may choose.
  const std::string pick = R"({"answers":{"action":{"type":"choice","choice":"edit_todo","confidence":1,"probabilities":{"send_now":0,"show_work":0,"queue_todo":0,"edit_todo":1}}}})";
  EXPECT_EQ(text(judge(pick), "decision"), "edit_todo");
  Json busy = judge(R"({"answers":{"stop_current":{"noul":0.1}}})", R"({"phase":""})");
  EXPECT_EQ(text(busy, "busy"), "true");
  EXPECT_EQ(text(busy, "fallback"), "steer");
}

TEST(GatePolicy, ActionAnswers) {
  auto answer = [](const std::string& body) { return R"({"model":"m","usage":{"t":1},"answers":{"action":)" + body + "}}"; };
  const char* idleCtx = R"({"phase":"idle","actions":["send_now","queue_todo"]})";
  const struct {
    const char* name;
    std::string body;
    std::string reason, decision, applied, confidence, detail;
  } kCases[] = {
      {"classified", R"({"type":"choice","choice":"queue_todo","confidence":0.9,"probabilities":{"send_now":0.3,"queue_todo":0.7}})",
       "classified", "queue_todo", "queue_todo", "0.9", "null"},
      {"value in place of choice", R"({"type":"choice","value":"send_now","confidence":0,"probabilities":{"send_now":0.6,"queue_todo":0.4}})",
       "classified", "send_now", "send_now", "0", "null"},
      {"low confidence", R"({"type":"choice","choice":"queue_todo","confidence":1,"probabilities":{"send_now":0.6,"queue_todo":0.4}})",
       "low_confidence", "queue_todo", "send_now", "1", "Low confidence for queue_todo (p=0.40 < 0.52); routed to send_now."},
      {"no type", R"({"choice":"send_now","confidence":0.5,"probabilities":{"send_now":1,"queue_todo":0}})",
       "invalid_result", "null", "send_now", "0.5", "Primovane action answer is not an offered choice"},
      {"letter case", R"({"type":"choice","choice":"Send_now","confidence":0.5})",
       "invalid_result", "null", "send_now", "0.5", "Primovane action answer is not an offered choice"},
      {"no confidence", R"({"type":"choice","choice":"send_now","probabilities":{"send_now":1,"queue_todo":0}})",
       "invalid_result", "null", "send_now", "null", "Primovane confidence is outside 0..1"},
      {"extra member", R"({"type":"choice","choice":"send_now","confidence":0.5,"probabilities":{"send_now":1,"queue_todo":0,"x":0}})",
       "invalid_result", "null", "send_now", "0.5", "Primovane probabilities do not cover exactly the offered actions"},
      {"one missing", R"({"type":"choice","choice":"send_now","confidence":0.5,"probabilities":{"send_now":1,"x":0}})",
       "invalid_result", "null", "send_now", "0.5", "Primovane probability for queue_todo is invalid"},
      {"out of range", R"({"type":"choice","choice":"send_now","confidence":0.5,"probabilities":{"send_now":1.2,"queue_todo":-0.2}})",
       "invalid_result", "null", "send_now", "0.5", "Primovane probability for send_now is invalid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json d = judge(answer(c.body), idleCtx);
    EXPECT_EQ(text(d, "reason"), c.reason);
    EXPECT_EQ(text(d, "decision"), c.decision);
    EXPECT_EQ(text(d, "appliedDisposition"), c.applied);
    EXPECT_EQ(text(d, "confidence"), c.confidence);
    EXPECT_EQ(text(d, "detail"), c.detail);
    EXPECT_EQ(text(d, "model"), "m");
    if (c.reason == "invalid_result") {
      EXPECT_EQ(d.find("usage"), nullptr);
    } else {
      EXPECT_EQ(text(d, "usage"), R"({"t":1})");
    }
  }
  Json accepted = judge(answer(kCases[0].body), idleCtx);
  EXPECT_EQ(keys(&accepted), "ok,schemaVersion,policyId,busy,fallback,phase,model,timingKind,timingConfidence,"
                             "skipTimingCall,todoTarget,todoTargetConfidence,decision,probability,threshold,confidence,"
                             "probabilities,appliedDisposition,reason,detail,usage,elapsedMicros");
}

TEST(GatePolicy, DistributionSums) {
  const struct {
    double a, b;
    bool ok;
  } kCases[] = {{0.5, 0.481, true}, {0.5, 0.49, true}, {0.5, 0.51, true}, {0.5, 0.519, true},
                {0.5, 0.47, false}, {0.5, 0.53, false}, {0.5, 0.48, false}, {0.5, 0.52, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.b);
    char body[300];
    std::snprintf(body, sizeof body,
                  R"({"answers":{"action":{"type":"choice","choice":"steer","confidence":1,"probabilities":{"steer":%.17g,"follow_up":%.17g}}}})",
                  c.a, c.b);
    Json d = judge(body, R"({"phase":"tool","actions":["steer","follow_up"]})");
    EXPECT_EQ(text(d, "reason"), c.ok ? "classified" : "invalid_result") << text(d, "detail");
  }
  // Threshold overrides: only number members named after a gate action count.
  const std::string name(300, 'q');
  Json d = judge(R"({"answers":{"action":{"type":"choice","choice":")" + name +
                     R"(","confidence":1,"probabilities":{")" + name + R"(":1}}}})",
                 (R"({"phase":"idle","actions":[")" + name + R"("],"thresholds":{")" + name + R"(":2}})").c_str());
  EXPECT_EQ(text(d, "reason"), "classified");  // thresholds of other names are ignored: 0
  Json low = judge(R"({"answers":{"action":{"type":"choice","choice":"queue_todo","confidence":1,"probabilities":{"queue_todo":1}}}})",
                   R"({"actions":["queue_todo"],"thresholds":{"queue_todo":"2"}})");
  EXPECT_EQ(text(low, "threshold"), "0.52");
  Json raised = judge(R"({"answers":{"action":{"type":"choice","choice":"queue_todo","confidence":1,"probabilities":{"queue_todo":1}}}})",
                      R"({"actions":["queue_todo"],"thresholds":{"queue_todo":1.5}})");
  EXPECT_EQ(text(raised, "reason"), "low_confidence");
}

TEST(GatePolicy, OrthogonalAnswers) {
  const char* busy = R"({"phase":"tool"})";
  const struct {
    const char* name;
    std::string answers;
    const char* context;
    std::string decision, probability;
  } kCases[] = {
      {"info and defer: queue wins", R"({"pure_info_question":{"noul":0.7},"defer_to_todo":{"noul":0.6}})", busy, "queue_todo", "0.6"},
      {"info alone", R"({"pure_info_question":{"noul":0.7},"defer_to_todo":{"noul":0.4}})", busy, "answer_question", "0.7"},
      {"queue not offered", R"({"pure_info_question":{"noul":0.7},"defer_to_todo":{"noul":0.9}})",
       R"({"phase":"tool","actions":["steer","answer_question"]})", "answer_question", "0.7"},
      {"stop first", R"({"stop_current":{"probability":0.6},"board_action":{"probabilities":{"show_work":0.9}}})", busy, "interrupt_now", "0.6"},
      {"board show", R"({"board_action":{"probabilities":{"show_work":0.8,"edit_todo":"x"}}})", busy, "show_work", "0.8"},
      {"rest goes to steer", R"({"stop_current":{"noul":0.3}})", busy, "steer", "0.7"},
      {"idle without steer: send_now", R"({"defer_to_todo":{"noul":0.2}})", R"({"phase":"idle"})", "send_now", "0.8"},
      {"above one makes the rest 0", R"({"defer_to_todo":{"noul":1.5}})", R"({"phase":"tool","actions":["steer"]})", "steer", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json d = judge(R"({"answers":)" + c.answers + "}", c.context);
    EXPECT_EQ(text(d, "decision"), c.decision);
    EXPECT_EQ(text(d, "appliedDisposition"), c.decision);
    EXPECT_EQ(text(d, "reason"), "classified");
    EXPECT_EQ(text(d, "probability"), c.probability);
    EXPECT_EQ(keys(d.find("probabilities")), "interrupt_now,queue_todo,answer_question,show_work,edit_todo,steer");
  }
  // An action answer outweighs orthogonal ones.
  Json both = judge(R"({"answers":{"stop_current":{"noul":1},"action":{"type":"choice","choice":"steer","confidence":1,"probabilities":{"steer":1}}}})",
                    R"({"phase":"tool","actions":["steer"]})");
  EXPECT_EQ(text(both, "decision"), "steer");
}

TEST(GatePolicy, TimingAndTodoTarget) {
  const char* ctx = R"({"phase":"tool","todoIds":["a","b"]})";
  auto with = [](const std::string& extra) { return R"({"answers":{"stop_current":{"noul":0},)" + extra + "}}"; };
  const struct {
    const char* name;
    std::string extra;
    std::string kind, kindConfidence, skip, target, targetConfidence;
  } kCases[] = {
      {"ready at 0.65", R"("timing_kind":{"choice":"ready","confidence":0.65})", "ready", "0.65", "true", "null", "null"},
      {"ready at 0.64", R"("timing_kind":{"choice":"ready","confidence":0.64})", "null", "0.64", "false", "null", "null"},
      {"unknown kind, timing not read", R"("timing_kind":{"choice":"soon","confidence":0.9},"timing":{"choice":"ready","confidence":0.9})",
       "null", "null", "false", "null", "null"},
      {"timing when timing_kind is empty", R"("timing_kind":{"choice":""},"timing":{"choice":"future_time","confidence":0.9})",
       "future_time", "0.9", "false", "null", "null"},
      {"todo none", R"("todo_target":{"choice":"none","confidence":0.8})", "null", "null", "false", "null", "0.8"},
      {"todo known", R"("todo_target":{"choice":"b","confidence":0.3})", "null", "null", "false", "b", "0.3"},
      {"todo unknown", R"("todo_target":{"choice":"z","confidence":0.3})", "null", "null", "false", "null", "0.3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json d = judge(with(c.extra), ctx);
    EXPECT_EQ(text(d, "timingKind"), c.kind);
    EXPECT_EQ(text(d, "timingConfidence"), c.kindConfidence);
    EXPECT_EQ(text(d, "skipTimingCall"), c.skip);
    EXPECT_EQ(text(d, "todoTarget"), c.target);
    EXPECT_EQ(text(d, "todoTargetConfidence"), c.targetConfidence);
  }
  Json only = judge(R"({"answers":{"timing_kind":{"choice":"ready","confidence":1},"todo_target":{"choice":"a"}}})", ctx);
  EXPECT_EQ(text(only, "detail"), "Primovane response has no action or orthogonal gate answers");
  EXPECT_EQ(text(only, "timingKind"), "null");
  EXPECT_EQ(text(only, "skipTimingCall"), "false");
  EXPECT_EQ(text(judge(R"({"model":5,"answers":{"stop_current":{}}})"), "model"), "null");
}

// Random and cut documents through both entries: an answer or a clean error, never a crash.
TEST(GateEntries, RandomAndCutInputs) {
  const std::string request = R"({"message":"hi","phase":"tool","todos":[{"id":"a","notes":["x"]}],"recent":[{"role":"user","text":"t"}]})";
  const std::string response =
      R"({"model":"m","answers":{"action":{"type":"choice","choice":"steer","confidence":0.9,"probabilities":{"steer":1}},"timing_kind":{"choice":"ready","confidence":0.9}}})";
  for (size_t cut = 0; cut <= response.size(); ++cut) {
    take(kc_gate_build_primovane_request_json(request.substr(0, std::min(cut, request.size())).c_str()));
    take(kc_gate_evaluate_policy_json(response.substr(0, cut).c_str(), request.c_str()));
  }
  std::mt19937 rng(14);
  for (int round = 0; round < 3000; ++round) {
    std::string doc = round % 2 ? request : response;
    for (int k = 0; k < 3; ++k) doc[rng() % doc.size()] = "{}[]\":,0.1tx"[rng() % 12];
    Json a = take(kc_gate_build_primovane_request_json(doc.c_str()));
    Json b = take(kc_gate_evaluate_policy_json(doc.c_str(), doc.c_str()));
    EXPECT_TRUE(a.is_object() && b.is_object());
  }
}
