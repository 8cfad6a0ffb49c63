// The composer's derived values, as plain functions of what the composer reads: the
// placeholder, whether there is anything to send, slash-command suggestions, the prompt
// field's height bounds and key map, the resize grip's drag, and the layout's padding.
// Qt-free, so every rule is tested headless from a table of cases.
//
//   std::string p = placeholder({.nativeReady = true, .nativeModelReady = false});  // "Choose a model to start…"
//   KeyAction a = keyAction({.command = KeyCommand::newline, .shift = true});       // newline
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/conversation/payload_records.hpp"

namespace velinto::composer {

using conversation::SlashCommand;

// Text with white space and line breaks trimmed at both ends.
std::string trimmed(const std::string& text);

// ---- placeholder ----
// The external agent driving a tab, as the placeholder names it.
struct ExternalAgentFacts {
  std::string kind{};  // "claude", "codex", "cursor", ... (harness kind)
  bool hydrating = false, connecting = false, busy = false, activeInZUzi = false, connected = false;
  std::optional<std::string> currentModeId{};
};
// The display name of an external harness kind ("claude" gives "Claude Code").
std::string harnessDisplayName(const std::string& kind);

struct PlaceholderFacts {
  std::optional<ExternalAgentFacts> external{};
  bool draftHasImageMode = false;
  bool nativeReady = false;
  bool nativeModelReady = true;                   // native model readiness is `ready`
  std::optional<std::string> currentModelName{};  // the current model option's name
  std::optional<std::string> currentModelProvider{};
  std::optional<std::string> surfaceTitle{};      // set when a tab is selected
};
std::string placeholder(const PlaceholderFacts& facts);

// ---- content and suggestions ----
bool hasInputContent(const std::string& text, size_t attachments);

// The commands offered while the draft is a bare "/name": the Pi agent's own when
// `connected`, else the native ones when `nativeReady`; at most six.
std::vector<SlashCommand> matchingCommands(const std::string& draft, bool connected, bool nativeReady,
                                           const std::vector<SlashCommand>& agentCommands);
const std::vector<SlashCommand>& nativeCommands();

// ---- the prompt field ----
// Heights in logical pixels for a font whose line is `lineHeight` high.
double fieldMaximumHeight(double lineHeight, std::optional<double> maximumHeight);
double fieldMinimumHeight(double lineHeight, double minimumLines);
// The field's height for content of height `content`: the maximum wins over the minimum.
double fieldHeight(double lineHeight, double minimumLines, std::optional<double> maximumHeight, double content);

enum class KeyCommand { newline, up, down, other };
enum class KeyAction { none, submit, newline, olderPrompt, newerPrompt };
struct KeyPress {
  KeyCommand command = KeyCommand::other;
  // Ctrl is the platform's command key, Alt its option key, Meta its control key.
  bool shift = false, ctrl = false, alt = false, meta = false;
  bool composing = false;  // an input method has uncommitted (preedit) text
  bool sendWithCtrlReturn = false;
};
// What the field does with a key; `none` leaves it to the text editor (or input method).
KeyAction keyAction(const KeyPress& key);

// ---- resize grip ----
// The field's chosen maximum height while the grip is dragged by `translationY` (upward
// negative) from `startHeight` (0: automatic, the drag then starts from 110).
double gripHeight(double startHeight, double translationY, std::optional<double> keyWindowHeight);

// ---- layout ----
struct ComposerPadding {
  int horizontal = 20, bottom = 16;
};
ComposerPadding composerPadding(double layoutWidth);
// Widths above 1100 are wide; the compact form applies at 1100 and below.
bool compactWidth(double layoutWidth);
// The field's font size for the workspace's text scale, clamped to 12…18.
double fieldFontSize(double textScale);

// ---- draft keys ----
// The draft key of a tab: its surface key (workspace "/" surface, from the workspace model)
// followed by "/" and the session id, or "/-" while the tab has no session.
std::string draftKey(const std::string& surfaceKey, const std::optional<std::string>& session);

}  // namespace velinto::composer
