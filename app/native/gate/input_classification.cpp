#include "input_classification.hpp"

#include <chrono>

#include "anthropic_messages.hpp"
#include "cascade_configuration.hpp"
#include "gate_text.hpp"
#include "session_context.hpp"
#include "work_tools.hpp"

namespace velinto::native::NativeInputGate {
namespace {

const std::string* stringOf(const kc::Json& object, std::string_view key) {
  const kc::Json* v = object.find(key);
  return v && v->is_string() ? &v->text : nullptr;
}

}  // namespace

NativeGateStateFacts extractStateFacts(const IndexedSession& session) {
  NativeGateStateFacts facts;
  try {
    kc::Json work = NativeSessionRuntime::foldWork(session.file);
    if (const kc::Json* goal = work.find("goal"); goal && goal->is_object()) {
      const std::string* id = stringOf(*goal, "id");
      if (id && !id->empty()) {
        NativeGateGoalSummary g;
        g.id = *id;
        const std::string* objective = stringOf(*goal, "objective");
        g.objective = objective ? gate::firstCharacters(*objective, 240) : "";
        const std::string* status = stringOf(*goal, "status");
        g.status = status ? *status : "active";
        const kc::Json* holds = goal->find("holds");
        if (holds && holds->is_array() && !holds->items.empty()) {
          g.held = true;
          for (const auto& h : holds->items) g.held = g.held && h.is_object();
        }
        facts.goal = std::move(g);
      }
    }
    const kc::Json* todos = work.find("todos");
    if (todos && todos->is_array()) {
      for (const kc::Json& item : todos->items) {
        if (!item.is_object()) continue;
        const std::string* id = stringOf(item, "id");
        if (!id || id->empty()) continue;
        const std::string* goalId = stringOf(item, "goalId");
        if (facts.goal && goalId && *goalId != facts.goal->id) continue;
        const std::string* lane = stringOf(item, "lane");
        const std::string laneName = lane ? *lane : "todo";
        const std::string* title = stringOf(item, "title");
        const std::string titleText = title ? *title : *id;
        if (laneName == "in_progress") {
          if (!facts.currentTask) facts.currentTask = NativeGateTaskSummary{*id, gate::firstCharacters(titleText, 120), "in_progress"};
        } else if (laneName == "todo") {
          NativeGateTodoSummary todo{*id, titleText, {}};
          if (const kc::Json* notes = item.find("notes"); notes && notes->is_array()) {
            for (const auto& n : notes->items)
              if (n.is_string()) todo.notes.push_back(n.text);
          }
          facts.todos.push_back(std::move(todo));
        }
      }
    }
  } catch (const std::exception&) {
    facts.goal.reset();
    facts.currentTask.reset();
    facts.todos.clear();
  }
  try {
    SessionContext context = NativeSessionStore::buildSessionContext(session.file, session, LeafSelection::current());
    for (const kc::Json& message : context.messages) {
      const std::string* role = stringOf(message, "role");
      if (!role || (*role != "user" && *role != "assistant")) continue;
      std::string text = gate::trimmed(NativeSessionRuntime::extractText(message.find("content")));
      if (text.empty()) continue;
      facts.recent.push_back({*role, gate::firstCharacters(text, 320)});
    }
    if (facts.recent.size() > 6) facts.recent.erase(facts.recent.begin(), facts.recent.end() - 6);
  } catch (const std::exception&) {
    facts.recent.clear();
  }
  return facts;
}

NativeGateClassification classify(const std::string& text, const IndexedSession& session, NativeGatePhase phase,
                                  const std::optional<std::string>& agentDir, std::int64_t steerCount,
                                  std::int64_t followUpCount, bool interruptEnabled) {
  const auto start = std::chrono::steady_clock::now();
  NativeGateStateFacts facts = extractStateFacts(session);
  const bool busy = phase != NativeGatePhase::idle;
  auto offered = offeredActions(busy, interruptEnabled, !facts.todos.empty());
  KestrumValue input = gateInput(text, phase, facts, steerCount, followUpCount, offered, interruptEnabled);
  auto configuration = cascadeConfiguration(agentDir, session.sessionId).first;
  KestrumPrimovaneCascade cascade(std::move(configuration), [] { return hostedTiersAllowed(); });
  std::vector<std::string> offeredRaw;
  for (auto d : offered) offeredRaw.push_back(rawValue(d));
  KestrumPrimovaneCascade::Outcome outcome = cascade.decide(input, rawValue(phase), offeredRaw);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return classificationFrom(outcome, phase, elapsed);
}

}  // namespace velinto::native::NativeInputGate
