// RowLayout: what one transcript row shows, decided without Qt: the layout by role (a
// roll-up of tool activity, a sprint divider, or a message with avatar and content
// column), the avatar's symbol and inks, the heading of notices and checkpoints, the error
// note, the hover footer's texts and whether the prose offers "Open in Zantheric Director".
//
//   RowLayout row = rowLayout(item, facts, env);
//   if (row.kind == RowLayout::Kind::message) avatar->setSymbol(row.avatar.symbol);
//   footer->setText(row.footer.parts);
//
// Pure functions; main executor only because their inputs live there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/conversation/column/rows_window.hpp"

namespace velinto::conversation::column {

// Who wrote an item, as far as the row needs it.
struct AgentIdentity {
  std::string displayName;
  bool operator==(const AgentIdentity&) const = default;
};

struct RowEnvironment {
  std::string defaultAssistantModelName = "kestrum-max";
  bool directorInstalled = false;  // a handler of the zantheric-talk scheme is registered
};

struct RowAuthor {
  std::optional<AgentIdentity> author;
  bool authorIsEarlier = false;
};

struct RowLayout {
  enum class Kind { rollup, sprint, message };
  enum class Body { none, user, assistant, notice, checkpoint, sideAnswer };
  Kind kind = Kind::message;
  Body body = Body::none;

  std::string rollupId;  // roll-ups: the disclosure key

  struct Avatar {
    std::string symbol;            // empty when the agent's mark is drawn
    double size = 13.5;
    bool semibold = false;
    bool agentMark = false;        // draw the author's mark instead of a symbol
  } avatar;
  bool isUser = false;             // user card chrome, user avatar inks, 14 pt above the avatar

  std::string targetId;            // "turn.target.<short key>"
  std::optional<std::string> heading;      // notices and checkpoints
  std::optional<std::string> headingTime;
  std::optional<std::string> checkpointText;  // "12 messages · 3 KB"

  bool showsProse = false;         // assistant text or media drawn
  bool showsInlineRollup = false;  // an assistant reply's tools
  std::string inlineRollupId;
  bool inlineRollupIsLast = false;

  std::optional<std::string> note;  // an assistant error
  bool noteIsTerminal = false;      // drawn in the error ink

  struct Footer {
    std::string parts;                 // model, usage and time joined by three spaces
    std::optional<std::string> usageId;  // "turn.usage.<short key>" when the usage shows
    std::optional<std::string> run;    // "12.3s", always visible
    std::string runHelp;               // "This run took ..."
    bool streamingDot = false;
    bool present() const { return !parts.empty() || run || streamingDot; }
  };
  std::optional<Footer> footer;      // user and assistant rows only

  bool offersDirector = false;       // the prose context menu's one item
};

RowLayout rowLayout(const ConversationItem& item, const RowFacts& facts, const RowAuthor& author,
                    const RowEnvironment& env);

// Bytes as a 1024-based count: "512 bytes", "3 KB", "1.5 MB".
std::string byteCount(std::int64_t bytes);

// "zantheric-talk://director/draft?text=<percent-encoded text>".
std::string directorUrl(const std::string& trimmedText);

}  // namespace velinto::conversation::column
