#include "app/transcript/call_row.hpp"

#include "app/conversation/text_util.hpp"
#include "app/transcript/action_formatting.hpp"

namespace velinto::transcript {

using conversation::ToolCall;
using conversation::ToolPhase;

bool isFailed(const ToolCall& call) {
  return call.phase == ToolPhase::failed || (call.isError && call.phase != ToolPhase::interrupted);
}

bool isInterrupted(const ToolCall& call) { return call.phase == ToolPhase::interrupted; }

bool isInProgress(const ToolCall& call) {
  return call.phase == ToolPhase::requested || call.phase == ToolPhase::running;
}

CallRowText CallRowText::of(const conversation::ToolEntry& entry, bool emphasizeErrors, bool emphasizeInterrupted) {
  const ToolCall& call = entry.call;
  CallRowText t;
  t.style = ToolStyle::of(call);
  t.digest = ToolDigest::summary(call);
  if (isInterrupted(call)) {
    t.digestInk = emphasizeInterrupted ? RowInk::warning : RowInk::detail;
  } else if (isFailed(call)) {
    t.digestInk = emphasizeErrors ? RowInk::error : RowInk::detail;
  }
  t.statusSuffix = isFailed(call) ? ", Failed" : isInterrupted(call) ? ", Interrupted" : isInProgress(call) ? ", Running" : "";
  t.title = t.style ? t.style->label : call.name.empty() ? "tool" : call.name;
  t.accessibilityIdentifier = "turn.tool." + shortKey(entry.id);
  t.accessibilityLabel =
      t.title + " call, " + t.digest + t.statusSuffix + ", Tool time " + spokenDuration(call.durationMs);
  return t;
}

StatusTrailing StatusTrailing::of(const ToolCall& call, const StatusOverrides& overrides, bool isLiveRollup,
                                  bool emphasizeErrors, bool emphasizeInterrupted) {
  StatusTrailing s;
  if (isLiveRollup && isInProgress(call)) {
    s.live = call.startedAtMs ? Live::elapsed : Live::running;
    s.startedAtMs = call.startedAtMs.value_or(0);
    return s;
  }
  const int interrupted = overrides.interruptedCount.value_or(isInterrupted(call) ? 1 : 0);
  const int errors = overrides.errorCount.value_or(isFailed(call) ? 1 : 0);
  if (interrupted >= 1) {
    s.interruptionLabel = interrupted == 1 ? "Interrupted" : std::to_string(interrupted) + " interrupted";
    s.interruptionEmphasized = emphasizeInterrupted;
  }
  if (errors >= 1) {
    const std::string many = std::to_string(errors) + (emphasizeErrors ? " errors" : " errs");
    s.errorLabel = errors == 1 ? "Failed" : many;
    s.errorEmphasized = emphasizeErrors;
  }
  s.time = duration(overrides.durationMs ? overrides.durationMs : call.durationMs);
  return s;
}

void ExpandedKeys::toggle(const std::string& key) { set(key, !contains(key)); }

void ExpandedKeys::set(const std::string& key, bool open) {
  if (open == contains(key)) return;
  if (open) keys_.insert(key);
  else keys_.erase(key);
  changed_.emit();
}

}  // namespace velinto::transcript
