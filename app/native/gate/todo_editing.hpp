// A message that changes a todo still waiting in the work ledger: the background model
// picks the queued todo and its new title, then one "todo_updated" work transaction is
// written (the title replaced, the message added to its notes), followed by the gate's
// decision and a "todo_edited" outcome. While the edit runs the session holds a todo-edit
// fence, so the turn loop does not take queued work that is about to change.
//
//   auto edited = NativeInputGate::editTodo("call it 'ship v2' instead", occurrenceId, std::nullopt,
//                                           classification, session, agentDir, capturedAt);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "background_completion.hpp"
#include "work_gate.hpp"

namespace velinto::native::NativeInputGate {

// Throws "Todo edit text cannot be empty.", "No queued todos are available to edit.", the
// model's refusals ("Todo edit model returned invalid JSON.", its own "error" text, "Todo
// edit did not select a valid queued task ID.", "Todo edit returned an empty title."),
// "Selected todo <id> is no longer queued." and the model call's and the write's errors.
TodoResult editTodo(const std::string& text, const std::string& occurrenceId,
                    const std::optional<std::vector<NativeGateTodoSummary>>& todos,
                    const std::optional<NativeGateClassification>& classification, const IndexedSession& session,
                    const std::optional<std::string>& agentDir, std::optional<std::int64_t> capturedAtMs);

// The model's choice read from its answer text: (item id, compacted title). Throws as above.
std::pair<std::string, std::string> readTodoEditAnswer(const std::string& answer,
                                                       const std::vector<NativeGateTodoSummary>& queued);

}  // namespace velinto::native::NativeInputGate
