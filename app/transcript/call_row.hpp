// What a tool call's line in the transcript says, without drawing it: the title, digest
// and its ink, the status suffix and accessibility texts of the line (`CallRowText`), and
// the status group at its right end (`StatusTrailing`: a live badge while a live roll-up
// runs the call, else interruption and error labels and the tool time). `ExpandedKeys` is
// the transcript's one set of open disclosures that rows toggle.
//
//   auto text = CallRowText::of(entry, emphasizeErrors, emphasizeInterrupted);
//   auto trailing = StatusTrailing::of(entry.call, {}, isLiveRollup, emphasizeErrors, emphasizeInterrupted);
//   expanded.toggle(entry.id);
#pragma once

#include <optional>
#include <set>
#include <string>

#include "app/conversation/conversation_item.hpp"
#include "app/transcript/tool_style.hpp"
#include "base/observer.hpp"

namespace velinto::transcript {

// Failed: phase failed, or the error flag on a call that was not interrupted.
bool isFailed(const conversation::ToolCall& call);
bool isInterrupted(const conversation::ToolCall& call);
bool isInProgress(const conversation::ToolCall& call);

enum class RowInk { detail, warning, error };

struct CallRowText {
  std::optional<ToolStyle> style;
  std::string title;         // the style's label, else the tool name, else "tool"
  std::string digest;        // ToolDigest::summary
  RowInk digestInk = RowInk::detail;
  std::string statusSuffix;  // ", Failed", ", Interrupted", ", Running" or empty
  std::string accessibilityIdentifier;  // "turn.tool." + short key of the entry id
  std::string accessibilityLabel;       // title, " call, ", digest, suffix, ", Tool time ", spoken time

  static CallRowText of(const conversation::ToolEntry& entry, bool emphasizeErrors, bool emphasizeInterrupted);
};

// Totals of a subtree that replace a call's own counts and duration (a parent row's).
struct StatusOverrides {
  std::optional<int> errorCount{}, interruptedCount{};
  std::optional<std::int64_t> durationMs{};
};

struct StatusTrailing {
  enum class Live { none, elapsed, running };
  Live live = Live::none;
  std::int64_t startedAtMs = 0;                  // Live::elapsed: count from here
  std::optional<std::string> interruptionLabel;  // "Interrupted", "3 interrupted"
  bool interruptionEmphasized = false;
  std::optional<std::string> errorLabel;         // "Failed", "3 errors" / "3 errs"
  bool errorEmphasized = false;
  std::optional<std::string> time;               // duration of the call or subtree

  static StatusTrailing of(const conversation::ToolCall& call, const StatusOverrides& overrides, bool isLiveRollup,
                           bool emphasizeErrors, bool emphasizeInterrupted);
};

// The open disclosures of one transcript, by key. Views read it and toggle through it;
// every change is announced.
class ExpandedKeys {
 public:
  bool contains(const std::string& key) const { return keys_.count(key) > 0; }
  void toggle(const std::string& key);
  void set(const std::string& key, bool open);
  const std::set<std::string>& keys() const { return keys_; }
  base::Subscription onChanged(std::function<void()> f) { return changed_.subscribe(std::move(f)); }

 private:
  std::set<std::string> keys_;
  base::Signal<> changed_;
};

}  // namespace velinto::transcript
