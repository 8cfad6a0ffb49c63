#include "app/composer/composer_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace velinto::composer {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string harnessDisplayName(const std::string& kind) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"antigravity", "Antigravity"}, {"ostrel", "Ostrel"},   {"openclaw", "OpenClaw"},
      {"claude", "Claude Code"},      {"codex", "Codex"},     {"cursor", "Cursor"},
      {"grok", "Grok Build"},         {"opencode", "OpenCode"}, {"zeroclaw", "ZeroClaw"},
  };
  for (const auto& [k, name] : kNames)
    if (kind == k) return name;
  return kind;
}

std::string placeholder(const PlaceholderFacts& f) {
  if (f.external) {
    const auto& x = *f.external;
    const std::string name = harnessDisplayName(x.kind);
    if (x.hydrating) return "Loading " + name + "…";
    if (x.connecting) return "Connecting to " + name + "…";
    if (x.busy) return "Steer " + name + " mid-turn…";
    if (x.activeInZUzi && !x.connected) return "Message " + name + " (connects here)…";
    if (x.currentModeId && lower(*x.currentModeId) == "plan") return "Describe what to plan…";
    return "Message " + name + "…";
  }
  if (f.draftHasImageMode) return "Describe an image…";
  if (f.nativeReady) {
    if (!f.nativeModelReady) return "Choose a model to start…";
    if (f.currentModelName) return "Message " + *f.currentModelName + "…";
    return "Write a message…";
  }
  if (f.surfaceTitle && *f.surfaceTitle != "Tavrel" && *f.surfaceTitle != "New conversation")
    return "Message " + *f.surfaceTitle + "…";
  if (f.currentModelProvider && *f.currentModelProvider == "corvantis") return "Message Corvantis…";
  if (f.surfaceTitle) return "Message " + *f.surfaceTitle + "…";
  return "Message Tavrel…";
}

bool hasInputContent(const std::string& text, size_t attachments) {
  // Stops at the first visible character: a long draft costs nothing here.
  return attachments > 0 || std::any_of(text.begin(), text.end(), [](char c) { return !isSpace(c); });
}

const std::vector<SlashCommand>& nativeCommands() {
  static const std::vector<SlashCommand> kCommands = {
      {"compact", "Compact earlier conversation context", "native", std::nullopt},
      {"fast-compact", "Fast mechanical context compaction", "native", std::nullopt},
      {"ask", "Ask a side question without interrupting", "native", std::nullopt},
  };
  return kCommands;
}

std::vector<SlashCommand> matchingCommands(const std::string& draft, bool connected, bool nativeReady,
                                           const std::vector<SlashCommand>& agentCommands) {
  if (!connected && !nativeReady) return {};
  // Only a short bare "/name" can match; a long draft is turned away without copying it.
  const auto first = std::find_if(draft.begin(), draft.end(), [](char c) { return !isSpace(c); });
  if (first == draft.end() || *first != '/') return {};
  const auto last = std::find_if(draft.rbegin(), draft.rend(), [](char c) { return !isSpace(c); }).base();
  if (std::find(first, last, ' ') != last) return {};
  const std::string text = trimmed(draft);
  if (text.empty() || text[0] != '/' || text.find(' ') != std::string::npos) return {};
  const std::string query = lower(text.substr(1));
  const auto& candidates = connected ? agentCommands : nativeCommands();
  std::vector<SlashCommand> out;
  for (const auto& c : candidates) {
    if (lower(c.name).rfind(query, 0) != 0) continue;
    out.push_back(c);
    if (out.size() == 6) break;
  }
  return out;
}

double fieldMaximumHeight(double lineHeight, std::optional<double> maximumHeight) {
  if (!maximumHeight) return std::ceil(std::max(6 * lineHeight, 85.0));
  return std::max(lineHeight, *maximumHeight);
}

double fieldMinimumHeight(double lineHeight, double minimumLines) {
  return std::max(std::ceil(lineHeight * minimumLines), 17.0);
}

double fieldHeight(double lineHeight, double minimumLines, std::optional<double> maximumHeight, double content) {
  const double maxH = fieldMaximumHeight(lineHeight, maximumHeight);
  const double minH = fieldMinimumHeight(lineHeight, minimumLines);
  return std::min(std::max(std::min(minH, maxH), content), maxH);
}

KeyAction keyAction(const KeyPress& k) {
  if (k.composing) return KeyAction::none;
  switch (k.command) {
    case KeyCommand::up:
    case KeyCommand::down:
      if (k.shift || k.ctrl || k.alt || k.meta) return KeyAction::none;
      return k.command == KeyCommand::up ? KeyAction::olderPrompt : KeyAction::newerPrompt;
    case KeyCommand::newline:
      if (k.sendWithCtrlReturn) return k.ctrl ? KeyAction::submit : KeyAction::newline;
      return (k.shift || k.alt) ? KeyAction::newline : KeyAction::submit;
    case KeyCommand::other:
      break;
  }
  return KeyAction::none;
}

double gripHeight(double startHeight, double translationY, std::optional<double> keyWindowHeight) {
  const double start = startHeight > 0 ? startHeight : 110;
  const double limit = keyWindowHeight ? *keyWindowHeight / 2 : 450;
  return std::min(std::max(start - translationY, 40.0), limit);
}

ComposerPadding composerPadding(double w) {
  if (w <= 760) return {14, 14};
  if (w <= 1100) return {16, 16};
  return {20, 16};
}

bool compactWidth(double w) { return w <= 1100; }

double fieldFontSize(double textScale) { return std::clamp(textScale, 12.0, 18.0); }

std::string draftKey(const std::string& surfaceKey, const std::optional<std::string>& session) {
  return surfaceKey + "/" + (session && !session->empty() ? *session : std::string("-"));
}

}  // namespace velinto::composer
