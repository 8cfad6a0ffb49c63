// Transcripts for the column's widget tests: mixed rows (Markdown with code and tables,
// tool roll-ups, CJK and emoji) in any number, as the prepared items the views draw.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/conversation/column/rows_window.hpp"

namespace velinto::conversation::views::testing {

inline ConversationItem userItem(const std::string& id, const std::string& text) {
  ConversationItem item;
  item.id = id;
  item.role = ConversationItem::User{text};
  item.timestamp = "14:02";
  return item;
}

inline ConversationItem replyItem(const std::string& id, const std::string& text) {
  ConversationItem item;
  item.id = id;
  ConversationItem::Assistant a;
  a.text = text;
  a.model = "kestrum-max";
  item.role = a;
  item.timestamp = "14:03";
  return item;
}

inline ConversationItem groupItem(const std::string& id, int calls) {
  ConversationItem item;
  item.id = id;
  ConversationItem::ActivityGroup g;
  for (int i = 0; i < calls; ++i) {
    ToolEntry e;
    e.id = id + "-c" + std::to_string(i);
    e.call.name = i % 2 ? "read" : "bash";
    e.call.arguments = R"({"command":"ls"})";
    e.call.result = "ok";
    e.call.phase = ToolPhase::succeeded;
    g.events.push_back(e);
  }
  item.role = g;
  return item;
}

// Row i of a mixed transcript: prompts, replies of several shapes, roll-ups.
inline ConversationItem mixedItem(int i) {
  const std::string id = "row" + std::to_string(i);
  switch (i % 6) {
    case 0: return userItem(id, "Question " + std::to_string(i) + ": what does the build do?");
    case 1: return groupItem(id, 1 + i % 4);
    case 2:
      return replyItem(id, "Here is the plan for step " + std::to_string(i) +
                               ":\n\n```cpp\nint main() { return 0; }\n```\n\n| file | lines |\n|---|---|\n| a.cpp | 12 |\n");
    case 3: return userItem(id, "\u65e5\u672c\u8a9e\u3067\u8aac\u660e\u3057\u3066\u304f\u3060\u3055\u3044 \U0001F680 " + std::to_string(i));
    case 4: return groupItem(id, 2);
    default:
      return replyItem(id, "Done. The tests pass \u2705 and the notes are in **docs/notes.md** (" + std::to_string(i) + ").");
  }
}

inline std::vector<ConversationItem> mixedRows(int n) {
  std::vector<ConversationItem> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(mixedItem(i));
  return rows;
}

inline column::Items itemsOf(std::vector<ConversationItem> rows) {
  column::Items items;
  items.committed = std::make_shared<const std::vector<ConversationItem>>(std::move(rows));
  return items;
}

// A Pi-format session journal of `messages` alternating prompts and answers
// ("question 1", "answer 2", ...).
inline void writeJournal(const std::filesystem::path& file, const std::string& session, int messages) {
  std::ofstream out(file);
  out << R"({"type":"session","version":3,"id":")" << session
      << R"(","timestamp":"2026-12-17T06:24:27.930Z","cwd":"/work"})" << "\n";
  std::string parent = "null";
  for (int i = 1; i <= messages; ++i) {
    const std::string id = "e" + std::to_string(1000 + i);
    const bool user = i % 2;
    out << R"({"type":"message","id":")" << id << R"(","parentId":)" << parent
        << R"(,"timestamp":"2026-12-17T06:24:28.000Z","message":{"role":")" << (user ? "user" : "assistant")
        << R"(","content":[{"type":"text","text":")" << (user ? "question " : "answer ") << i << "\"}]"
        << (user ? "" : R"(,"provider":"fake","model":"fake-model","stopReason":"stop")")
        << R"(,"timestamp":1797500000000}})" << "\n";
    parent = "\"" + id + "\"";
  }
}

}  // namespace velinto::conversation::views::testing
