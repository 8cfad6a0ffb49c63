// A question sent while the agent works, answered beside it by a background model from
// the conversation recorded so far; the working agent is neither interrupted nor told.
// Custody (the caller waits) checks the question, picks the model and records the request
// and the "answering" outcome; completion (a detached thread nobody waits for) captures the
// conversation, asks the model and records the result and its outcome.
//
//   session = NativeInputGate::startSideAnswerDetached(question, occurrenceId, classification,
//                                                      session, agentDir, /*isBusy=*/true, capturedAt);
//   // later the journal holds a "kestrum.side-answer.result.v1" entry for occurrenceId
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "background_completion.hpp"
#include "input_gate_vocabulary.hpp"
#include "session_index.hpp"

namespace velinto::native::NativeInputGate {

struct SideAnswerCustody {
  IndexedSession session;
  std::string provider;
  std::string modelId;
  std::int64_t capturedAtMs = 0;
};

// Throws "Side answer question cannot be empty.", the background model's resolution
// failure, or the request entry's write failure; nothing is written then.
SideAnswerCustody admitSideAnswerCustody(const std::string& question, const std::string& occurrenceId,
                                         const std::optional<NativeGateClassification>& classification,
                                         const IndexedSession& session, const std::optional<std::string>& agentDir,
                                         bool isBusy, std::optional<std::int64_t> capturedAtMs);

struct SideAnswer {
  IndexedSession session;
  std::string answer;
};

// Records the result (or the failure, then rethrows the error that ended it).
SideAnswer completeSideAnswer(const std::string& question, const std::string& occurrenceId, const IndexedSession& session,
                              const BackgroundModel& target, bool isBusy, const std::optional<std::string>& agentDir,
                              const base::CancelToken& cancel = {});

// Custody, then completion on a detached thread; returns custody's session at once.
IndexedSession startSideAnswerDetached(const std::string& question, const std::string& occurrenceId,
                                       const std::optional<NativeGateClassification>& classification,
                                       const IndexedSession& session, const std::optional<std::string>& agentDir,
                                       bool isBusy, std::optional<std::int64_t> capturedAtMs);

// Trimmed; over `cap` characters it is cut at the last paragraph break (else line break)
// of the first `cap` characters that has at least 200 characters before it, else at `cap`.
std::string trimCappedSideAnswer(const std::string& text, std::int64_t cap);

// The messages the model is shown: the last 16 user and assistant texts (6000 characters
// each) and compaction summaries (8000), then the question.
std::vector<CompletionMessage> captureConversation(const IndexedSession& session, const std::string& question);

}  // namespace velinto::native::NativeInputGate
