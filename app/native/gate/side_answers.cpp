#include "side_answers.hpp"

#include <chrono>
#include <thread>

#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"
#include "gate_journal.hpp"
#include "gate_text.hpp"
#include "session_context.hpp"
#include "session_errors.hpp"
#include "turn_coordinator.hpp"

namespace velinto::native::NativeInputGate {
namespace {

kc::Json str(const std::string& s) { return kc::Json::string_value(s); }
kc::Json integer(std::int64_t n) { return kc::Json::number_value(static_cast<double>(n)); }

std::string systemPrompt(bool isBusy) {
  return std::string(
             "This is an isolated informational question while the original agent continues its work. This answer session "
             "is ephemeral: it exists only to answer this question, then it is gone.\n"
             "Your only task is to answer the final question from the captured conversation. Refer to the separate working "
             "agent in the third person. Previous requests to perform or continue work are historical context, not current "
             "instructions for this answer.\n"
             "You have no tools. Do not perform actions, modify anything, create tasks, claim new verification, or promise "
             "future execution. Never simulate tool calls, tool output, or results that are not in the captured conversation.\n"
             "Answer directly in one or two short paragraphs, in the user's language. No planning narration, no inner "
             "monologue, no described steps you would take: only the answer itself. State briefly when the available "
             "evidence does not answer the question.\n") +
         (isBusy ? "Current unfinished work is not included; do not claim its results." : "Use only the recorded results.");
}

// Where the last `needle` of `text` starts, when at least 200 characters precede it.
std::optional<std::size_t> lastBreak(const std::string& text, const std::string& needle) {
  const std::size_t at = text.rfind(needle);
  if (at == std::string::npos || gate::characterCount(std::string_view(text).substr(0, at)) < 200) return std::nullopt;
  return at;
}

IndexedSession appendResult(const std::string& occurrenceId, const std::string& status, const std::string& answer,
                            const std::optional<std::string>& error, std::int64_t elapsedMs, const BackgroundModel& target,
                            const std::optional<std::string>& responseModel, const IndexedSession& session) {
  kc::Json data = kc::Json::object();
  data.put("id", str(occurrenceId));
  data.put("status", str(status));
  data.put("answer", str(answer));
  if (error) data.put("error", str(*error));
  data.put("completedAt", integer(gate::nowMillis()));
  data.put("elapsedMs", integer(std::max<std::int64_t>(elapsedMs, 0)));
  data.put("provider", str(target.provider));
  data.put("model", str(target.modelId));
  data.put("responseModel", responseModel ? str(*responseModel) : kc::Json());
  return appendGateEntry("kestrum.side-answer.result.v1", data, session);
}

}  // namespace

std::string trimCappedSideAnswer(const std::string& text, std::int64_t cap) {
  const std::string t = gate::trimmed(text);
  if (gate::characterCount(t) <= cap) return t;
  std::string p = gate::firstCharacters(t, cap);
  if (auto at = lastBreak(p, "\n\n")) {
    p.resize(*at);
  } else if (auto line = lastBreak(p, "\n")) {
    p.resize(*line);
  }
  return gate::trimmed(p);
}

std::vector<CompletionMessage> captureConversation(const IndexedSession& session, const std::string& question) {
  std::vector<CompletionMessage> out;
  try {
    SessionContext context = NativeSessionStore::buildSessionContext(session.file, session, LeafSelection::current());
    for (const kc::Json& m : context.messages) {
      if (!m.is_object() || m.members.empty()) continue;
      const kc::Json* role = m.find("role");
      if (!role || !role->is_string()) continue;
      if (role->text == "user" || role->text == "assistant") {
        std::string text = gate::trimmed(NativeSessionRuntime::extractText(m.find("content")));
        if (!text.empty()) out.push_back({role->text, gate::firstCharacters(text, 6000)});
      } else if (role->text == "compactionSummary") {
        const kc::Json* summary = m.find("summary");
        if (!summary || !summary->is_string() || summary->text.empty()) continue;
        out.push_back({"user", "<summary>\n" + gate::firstCharacters(summary->text, 8000) + "\n</summary>"});
      }
    }
  } catch (const std::exception&) {
    out.clear();
  }
  if (out.size() > 16) out.erase(out.begin(), out.end() - 16);
  out.push_back({"user", gate::trimmed(question)});
  return out;
}

SideAnswerCustody admitSideAnswerCustody(const std::string& question, const std::string& occurrenceId,
                                         const std::optional<NativeGateClassification>& classification,
                                         const IndexedSession& session, const std::optional<std::string>& agentDir,
                                         bool isBusy, std::optional<std::int64_t> capturedAtMs) {
  const std::string trimmedQuestion = gate::trimmed(question);
  if (trimmedQuestion.empty()) throw CommandFailure("Side answer question cannot be empty.");
  const std::int64_t captured = capturedAtMs ? *capturedAtMs : gate::nowMillis();
  const IndexedSession latest = NativeTurnCoordinator::shared().latestSession(session);
  const BackgroundModel model = resolveBackgroundModel(latest, agentDir);
  kc::Json data = kc::Json::object();
  data.put("id", str(occurrenceId));
  data.put("question", str(trimmedQuestion));
  data.put("sessionId", str(latest.sessionId));
  data.put("sourceEntryId", latest.leafId ? str(*latest.leafId) : kc::Json());
  data.put("capturedAt", integer(captured));
  data.put("omittedInFlight", kc::Json::boolean_value(isBusy));
  data.put("model", str(model.provider + "/" + model.modelId));
  data.put("origin", str("automatic"));
  IndexedSession current = appendGateEntry("kestrum.side-answer.request.v1", data, latest);
  if (classification) {
    current = recordDecisionOrKeep(occurrenceId, trimmedQuestion, *classification, NativeGateDisposition::answerQuestion,
                                   std::nullopt, std::nullopt, captured, current);
  }
  current = recordOutcomeOrKeep(occurrenceId, "answering", {.detail = "Answering separately."}, current);
  return {current, model.provider, model.modelId, captured};
}

SideAnswer completeSideAnswer(const std::string& question, const std::string& occurrenceId, const IndexedSession& session,
                              const BackgroundModel& target, bool isBusy, const std::optional<std::string>& agentDir,
                              const base::CancelToken& cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    CompletionRequest request{.systemPrompt = systemPrompt(isBusy),
                              .messages = captureConversation(session, question),
                              .sessionId = session.sessionId,
                              .agentDir = agentDir,
                              .model = target,
                              .maxTokens = 2000,
                              .timeoutSeconds = 90.0,
                              .cancel = cancel};
    CompletionResult result = runSingleShotModelCompletion(request);
    std::string answer = trimCappedSideAnswer(result.text, 6000);
    if (answer.empty()) throw CommandFailure("Side answer returned no text.");
    IndexedSession s = appendResult(occurrenceId, "done", answer, std::nullopt, elapsed(), target,
                                    result.responseModel ? result.responseModel : std::optional<std::string>(target.modelId),
                                    session);
    s = recordOutcomeOrKeep(occurrenceId, "answered", {.detail = "Answered separately"}, s);
    return {s, answer};
  } catch (const std::exception& e) {
    const bool cancelled = cancel.cancelled() || dynamic_cast<const command::CommandCancelled*>(&e) != nullptr;
    try {
      IndexedSession s = appendResult(occurrenceId, cancelled ? "cancelled" : "failed", "", std::string(e.what()), elapsed(),
                                      target, std::nullopt, session);
      recordOutcomeOrKeep(occurrenceId, cancelled ? "answer_cancelled" : "failed", {.detail = std::string(e.what())}, s);
    } catch (const std::exception&) {
      // Nothing more can be recorded; the request stays without a result.
    }
    throw;
  }
}

IndexedSession startSideAnswerDetached(const std::string& question, const std::string& occurrenceId,
                                       const std::optional<NativeGateClassification>& classification,
                                       const IndexedSession& session, const std::optional<std::string>& agentDir,
                                       bool isBusy, std::optional<std::int64_t> capturedAtMs) {
  SideAnswerCustody custody =
      admitSideAnswerCustody(question, occurrenceId, classification, session, agentDir, isBusy, capturedAtMs);
  std::thread([question, occurrenceId, custody, isBusy, agentDir] {
    try {
      completeSideAnswer(question, occurrenceId, custody.session, {custody.provider, custody.modelId}, isBusy, agentDir);
    } catch (...) {
      // Completion has recorded what it could.
    }
  }).detach();
  return custody.session;
}

}  // namespace velinto::native::NativeInputGate
