// The input gate's work-ledger handlers: a message stored as a todo in the session's
// work ledger (one "kestrum.work.v2" transaction, with a goal and the work under way when
// the session has no active goal), and the work snapshot shown for a message that asks
// to see the work (a snapshot entry and a displayed message the model never reads).
// Each writes the gate's decision (when classified) and outcome after its own entry.
//
//   auto queued = NativeInputGate::queueTodo(text, occurrenceId, classification, "ready", session, true, capturedAt);
//   auto shown = NativeInputGate::showWork(occurrenceId, text, classification, session, capturedAt);
//
// Failures of the handler's own entry are thrown (nothing further is written); failed
// decision and outcome writes are logged and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "input_gate_vocabulary.hpp"
#include "json/json.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeInputGate {

struct TodoResult {
  IndexedSession session;  // after the last write that succeeded
  std::string itemId;
  std::string title;
  std::string workEventId;  // the journal id of the work transaction
};

// Inner runs of white space become one space; longer than `maxChars` characters: the
// first `maxChars` followed by "…".
std::string compactTodoTitle(const std::string& text, std::int64_t maxChars);

// Throws "Queued task text cannot be empty." or the ledger write's failure.
TodoResult queueTodo(const std::string& text, const std::string& occurrenceId,
                     const std::optional<NativeGateClassification>& classification,
                     const std::optional<std::string>& timingKind, const IndexedSession& session, bool isBusy,
                     std::optional<std::int64_t> capturedAtMs);

struct SnapshotResult {
  IndexedSession session;
  std::string text;
  std::int64_t revision = 0;
};

// The snapshot text of a folded work state.
std::string formatWorkSnapshot(const kc::Json& work);

// Throws the fold's or the snapshot entries' failure.
SnapshotResult showWork(const std::string& occurrenceId, const std::string& requestText,
                        const std::optional<NativeGateClassification>& classification, const IndexedSession& session,
                        std::optional<std::int64_t> capturedAtMs);

}  // namespace velinto::native::NativeInputGate
