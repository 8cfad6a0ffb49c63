// The gate request: which actions are on offer, which questions the tier answers, and the
// agent's state condensed into bounded texts.
#include <algorithm>
#include <cmath>
#include <utility>

#include "capi/operations.hpp"
#include "gate/gate.hpp"

namespace kc {
namespace {

struct ActionCriterion {
  const char* name;
  const char* criterion;
};

constexpr ActionCriterion kCriteria[] = {
    {"send_now",
     "Ordinary model work now, while idle. Excludes explicit requests to store a task in the todo backlog, display "
     "only the work snapshot, or stop-and-replace ongoing work."},
    {"steer",
     "Current work correction or immediate instruction. For mixed immediate plus later requests, send the whole "
     "message to the agent."},
    {"follow_up", "A later conversational reply, not additional work."},
    {"queue_todo", "Additional work to do after current work; includes explicitly saving or adding a todo."},
    {"interrupt_now", "Explicitly stop current work now and replace it."},
    {"edit_todo", "Change an existing queued todo."},
    {"show_work", "Show the current goal or todo list."},
    {"answer_question",
     "A standalone informational question the user wants answered, not a request to perform work. Imperative orders "
     "such as 'carica fai', 'vai', 'procedi', 'publish it', 'do it' are work requests (steer, send_now, or "
     "queue_todo), never this."},
};

constexpr const char* kActionInstructions =
    "Choose how to handle the new user message while an agent is working. Distinguish an immediate stop, a "
    "correction to the current work, additional work for later, an edit to a queued todo, a question, or showing the "
    "current work. If the user asks for additional work after the current work, choose queue_todo even when worded as "
    "a question and even if they did not say todo. A correction or missing requirement needed in current work is "
    "steer. Only choose interrupt_now when the user asks to stop work now. Do not infer instructions from quotes or "
    "previous messages. If the user says finish current work first and then requests a todo, it is additional work, "
    "not an immediate correction. Use steer for mixed immediate and later requests, including requests to do work now "
    "and make a list of todos for that work. An imperative order to perform work is a work request, never a question, "
    "even when it is short, informal, or has no question mark (for example: carica fai, vai, procedi, pubblica, "
    "caricalo, do it, go ahead). A separate todo with a future time or external condition is queue_todo; retain its "
    "timing rather than steering current work.";

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool flag(const Json& input, const char* key) {
  const Json* v = input.find(key);
  return v && v->is_bool() ? v->boolean != 0 : true;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push(Json::string_value(s));
  return a;
}

Json noul_question(const char* instructions, const char* yes, const char* no) {
  Json criteria = Json::object();
  criteria.put("true", Json::string(yes));
  criteria.put("false", Json::string(no));
  Json q = Json::object();
  q.put("type", Json::string("noul"));
  q.put("instructions", Json::string(instructions));
  q.put("criteria", std::move(criteria));
  return q;
}

// A repeated id keeps its first position and takes the last description.
Json choice_question(const char* instructions, const Pairs& choices) {
  Json criteria = Json::object();
  for (const auto& [id, description] : choices) criteria.put(id, Json::string_value(description));
  Json q = Json::object();
  q.put("type", Json::string("choice"));
  q.put("instructions", Json::string(instructions));
  q.put("criteria", std::move(criteria));
  return q;
}

Json goal_state(const Json* goal) {
  if (!goal || !goal->is_object()) return Json();
  Json g = Json::object();
  g.put("id", Json::string_value(string_field(*goal, "id", "")));
  g.put("objective", Json::string_value(utf8_head(string_field(*goal, "objective", ""), 240)));
  g.put("status", Json::string_value(string_field(*goal, "status", "active")));
  const Json* held = goal->find("held");
  g.put("held", Json::boolean_value(held && held->is_bool() && held->boolean));
  return g;
}

Json task_state(const Json* task) {
  if (!task || !task->is_object()) return Json();
  Json t = Json::object();
  t.put("id", Json::string_value(string_field(*task, "id", "")));
  t.put("title", Json::string_value(utf8_head(string_field(*task, "title", ""), 120)));
  t.put("lane", Json::string_value(string_field(*task, "lane", "in_progress")));
  return t;
}

// The last `keep` elements of an array that pass `use`, in input order.
std::vector<const Json*> last_of(const Json* array, std::size_t keep, bool (*use)(const Json&)) {
  std::vector<const Json*> out;
  if (!array || !array->is_array()) return out;
  for (const Json& e : array->items)
    if (use(e)) out.push_back(&e);
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

double queue_count(const Json* queue, const char* key) {
  if (!queue || !queue->is_object()) return 0;
  const Json* v = queue->find(key);
  return v && v->is_number() ? std::trunc(v->number) : 0;
}

Json fail(Error& error, std::string message) {
  error.set("invalid_input", std::move(message));
  return Json();
}

}  // namespace

std::vector<std::string> gate_offered_actions(bool busy, bool interrupt_enabled, bool has_todos) {
  std::vector<std::string> out;
  if (busy) {
    out = {"steer", "follow_up", "answer_question", "show_work", "queue_todo"};
    if (has_todos) out.push_back("edit_todo");
    if (interrupt_enabled) out.push_back("interrupt_now");
  } else {
    out = {"send_now", "show_work", "queue_todo"};
    if (has_todos) out.push_back("edit_todo");
  }
  return out;
}

const char* gate_criterion(std::string_view action) {
  for (const auto& c : kCriteria)
    if (action == c.name) return c.criterion;
  return "";
}

const char* gate_action_instructions() { return kActionInstructions; }

Json build_primovane_request(const Json& input, Error& error) {
  if (!input.is_object()) return fail(error, "Primovane input must be a JSON object");
  const std::string message = string_field(input, "message", "");
  if (message.empty()) return fail(error, "Primovane input requires a message");
  const std::string phase = string_field(input, "phase", "idle");
  if (phase != "idle" && phase != "streaming" && phase != "tool") return fail(error, "phase must be idle, streaming or tool");
  const bool busy = phase != "idle";
  const bool interrupt_enabled = flag(input, "interruptEnabled");
  const bool timing = flag(input, "timing");
  const bool todo_target_flag = flag(input, "todoTarget");
  const std::string model = string_field(input, "model", "kestrum-orn");

  Json todos = Json::array();
  Pairs todo_choices;
  if (const Json* list = input.find("todos"); list && list->is_array()) {
    for (const Json& t : list->items) {
      if (!t.is_object()) continue;
      const std::string id = string_field(t, "id", "");
      if (id.empty()) continue;
      const std::string title = string_field(t, "title", "");
      Json notes = Json::array();
      if (const Json* n = t.find("notes"); n && n->is_array())
        for (const Json& note : n->items)
          if (note.is_string()) notes.push(note);
      Json entry = Json::object();
      entry.put("id", Json::string_value(id));
      entry.put("title", Json::string_value(title));
      entry.put("notes", std::move(notes));
      todos.push(std::move(entry));
      todo_choices.emplace_back(id, title.empty() ? id : title);
    }
  }
  const bool has_todos = !todo_choices.empty();

  std::vector<std::string> offer;
  if (const Json* actions = input.find("actions"); actions && actions->is_array()) {
    for (const Json& a : actions->items) {
      if (!a.is_string() || a.text.empty()) continue;
      if (*gate_criterion(a.text) == '\0') return fail(error, "Unknown gate action " + a.text);
      if (a.text == "edit_todo" && !has_todos) continue;
      offer.push_back(a.text);
    }
  } else {
    offer = gate_offered_actions(busy, interrupt_enabled, has_todos);
  }
  if (offer.empty()) return fail(error, "Primovane input offers no actions");

  Json state = Json::object();
  state.put("vocabularyVersion", Json::number_value(1));
  state.put("message", Json::string_value(message));
  state.put("goal", goal_state(input.find("goal")));
  state.put("currentTask", task_state(input.find("currentTask")));
  state.put("todos", std::move(todos));
  Json run = Json::object();
  run.put("phase", Json::string_value(phase));
  state.put("run", std::move(run));
  Json recent = Json::array();
  for (const Json* turn : last_of(input.find("recent"), 6, [](const Json& e) { return e.is_object(); })) {
    Json r = Json::object();
    r.put("role", Json::string_value(string_field(*turn, "role", "")));
    r.put("text", Json::string_value(utf8_head(string_field(*turn, "text", ""), 320)));
    recent.push(std::move(r));
  }
  state.put("recent", std::move(recent));
  Json tools = Json::array();
  for (const Json* t : last_of(input.find("recentTools"), 5, [](const Json& e) { return e.is_string(); }))
    tools.push(Json::string_value(utf8_head(t->text, 120)));
  state.put("recentTools", std::move(tools));
  const Json* seconds = input.find("secondsSinceLastUserTurn");
  state.put("secondsSinceLastUserTurn",
            seconds && seconds->is_number() && std::isfinite(seconds->number) ? *seconds : Json());
  Json queue = Json::object();
  queue.put("steer", Json::number_value(queue_count(input.find("queue"), "steer")));
  queue.put("followUp", Json::number_value(queue_count(input.find("queue"), "followUp")));
  state.put("queue", std::move(queue));
  state.put("actions", strings(offer));

  Json questions = Json::object();
  if (busy) {
    bool orthogonal = false;
    if (contains(offer, "interrupt_now")) {
      questions.put("stop_current",
                    noul_question("The agent is currently busy executing a task. Does message explicitly instruct the "
                                  "agent to pause, stop, abort, cancel, kill, or immediately switch away from what it "
                                  "is doing right now (including 'pause and respond: ...', killing a running "
                                  "server/job, or halting a wrong approach immediately)?",
                                  "Explicit instruction to pause, halt, kill, or immediately abandon current in-flight "
                                  "work now.",
                                  "Does not ask to halt or pause current work; it steers, clarifies, asks a "
                                  "non-interrupting question, or queues later work."));
      orthogonal = true;
    }
    if (contains(offer, "queue_todo")) {
      questions.put("defer_to_todo",
                    noul_question("Is message requesting a separate or follow-on task to be done AFTER the current "
                                  "work finishes (or an independent backlog todo that should not distract the active "
                                  "turn), rather than steering, constraining, clarifying, or continuing the work "
                                  "currently in progress?",
                                  "A separate task or explicitly deferred follow-on work to run after current work "
                                  "finishes, or an explicit todo addition.",
                                  "Applies to the current active work, clarifies/continues the recent prompt, asks a "
                                  "standalone question, stops current work, or edits an existing todo."));
      orthogonal = true;
    }
    if (contains(offer, "answer_question")) {
      questions.put("pure_info_question",
                    noul_question("Is message SOLELY a standalone informational, status, ETA, or analytical question "
                                  "that can be answered in parallel from conversation context, with NO request to "
                                  "pause/stop, NO fact correction, NO reminder or constraint for the working agent, NO "
                                  "clarification of a prior instruction, and NO request to perform work?",
                                  "Strictly a standalone informational, status, ETA, or analytical question with zero "
                                  "action requests, zero reminders/constraints, and zero pause/stop request.",
                                  "Contains any work order, reminder, constraint, fact correction, clarification of a "
                                  "prior prompt, pause/stop request, or deferred task."));
      orthogonal = true;
    }
    Pairs board = {{"none", "Not a work-board inspection or existing-todo edit."}};
    if (contains(offer, "show_work"))
      board.emplace_back("show_work", "User specifically asks to display the current goal or todo list.");
    if (contains(offer, "edit_todo") && has_todos)
      board.emplace_back("edit_todo", "User specifically asks to modify, rename, reschedule, or cancel one existing "
                                      "queued todo item.");
    if (board.size() >= 2) {
      questions.put("board_action", choice_question("Is message specifically asking to show the current goal/todo "
                                                    "list or to edit an existing queued todo?",
                                                    board));
      orthogonal = true;
    }
    if (!orthogonal) {
      Pairs choices;
      for (const auto& a : offer) choices.emplace_back(a, gate_criterion(a));
      questions.put("action", choice_question(kActionInstructions, choices));
    }
  } else {
    Pairs choices;
    for (const auto& a : offer) choices.emplace_back(a, gate_criterion(a));
    questions.put("action", choice_question(kActionInstructions, choices));
  }
  if (timing) {
    questions.put(
        "timing_kind",
        choice_question(
            "Classify when the requested work may start. Choose ready when it can start now, including work that "
            "simply follows current work. Choose future_time when the owner asked for a specific later time or "
            "interval. Choose external_condition when the owner asked to wait for an event or state outside the "
            "agent's control. The message is the only evidence; do not invent an approval.",
            {{"ready", "The requested work can start now, including work that follows current work."},
             {"future_time", "The owner asked to start at a specific later time or interval."},
             {"external_condition", "The owner asked to wait for an event outside the agent's control."}}));
  }
  const bool todo_target = todo_target_flag && has_todos;
  if (todo_target) {
    Pairs choices = todo_choices;
    choices.emplace_back("none", "The message does not change one existing queued todo.");
    questions.put("todo_target", choice_question("Choose the single queued todo this message changes. Choose none "
                                                 "when the message adds new work, concerns the current task, or does "
                                                 "not clearly target one queued todo. Use only the supplied ids.",
                                                 choices));
  }

  Json out = Json::object();
  out.put("ok", Json::boolean_value(true));
  out.put("model", Json::string_value(model));
  out.put("state", std::move(state));
  out.put("questions", std::move(questions));
  out.put("offeredActions", strings(offer));
  out.put("timingIncluded", Json::boolean_value(timing));
  out.put("todoTargetCount", Json::number_value(todo_target ? static_cast<double>(todo_choices.size()) : 0));
  out.put("policyId", Json::string(kGatePolicyId));
  return out;
}

}  // namespace kc
