// Prompt recall: the arrow keys of the prompt field bring back the prompts sent earlier in
// the conversation. Up on the first line shows the newest earlier prompt and each further
// Up an older one, loading earlier pages of the conversation when the loaded part has none
// left; Down goes forward again and, past the newest, puts back the draft that was being
// typed, with its selection.
//
//   PromptRecall recall;
//   recall.setHistory(composer.history(key));   // on every update of the field
//   if (recall.browse(/*older=*/true, field)) event->accept();
//
// Qt-free: the field is reached through `RecallField`. Main executor only; an earlier-page
// load calls back on main and is dropped when the recall was reset meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/conversation/conversation_item.hpp"

namespace velinto::composer {

// One row of the conversation as recall sees it: its id and its prompt text, if it is a
// user prompt with text.
struct HistoryRow {
  std::string id;
  std::optional<std::string> text;
};

// The prompt of a conversation row: user rows only; the text parts joined by "\n" (the
// role's text when there are no parts); none when blank. Not trimmed.
std::optional<std::string> historyText(const conversation::ConversationItem& item);

struct PromptHistory {
  std::string scope;  // the conversation state it belongs to; equal scopes, same history
  std::function<std::vector<HistoryRow>()> rows;  // oldest first
  std::function<bool()> canLoadEarlier;
  // Loads one earlier page; calls back (on main) true when rows may have been added.
  std::function<void(std::function<void(bool)>)> loadEarlier;
};

// What recall needs of the text field. Positions are the field's own units.
class RecallField {
 public:
  virtual ~RecallField() = default;
  virtual std::string text() const = 0;
  virtual int length() const = 0;
  virtual int selectionStart() const = 0;
  virtual int selectionLength() const = 0;
  virtual bool editable() const = 0;  // false while read-only or composing
  virtual bool focused() const = 0;
  virtual bool caretOnFirstLine() const = 0;
  virtual bool caretOnLastLine() const = 0;
  // Replaces the text as one undo step and selects [start, start + length), or puts the
  // caret at the end when `start` is none; false when the field refuses.
  virtual bool replace(const std::string& text, std::optional<int> start, int length) = 0;
};

class PromptRecall {
 public:
  PromptRecall();
  ~PromptRecall();

  // The history the composer builds at every update; another scope (or none) resets.
  void setHistory(std::optional<PromptHistory> history);
  // Ends the recall and abandons a running load.
  void reset();
  // Abandons a running load only (every Return does this).
  void cancelLoad();
  // Up (older) or Down; true when the key was used.
  bool browse(bool older, RecallField& field);

  bool browsing() const { return recall_.has_value(); }
  bool loading() const { return loading_; }

 private:
  struct Recall {
    std::string id, draft;
    int draftStart = 0, draftLength = 0;
  };
  bool step(bool older, const std::vector<HistoryRow>& rows, RecallField& field);
  bool loadEarlier(RecallField& field);
  void loadNext(std::shared_ptr<int> generation, int mine, std::string scope, RecallField* field, int start,
                int length);

  std::optional<PromptHistory> history_;
  std::optional<Recall> recall_;
  bool loading_ = false;
  std::shared_ptr<int> loadGeneration_ = std::make_shared<int>(0);
};

}  // namespace velinto::composer
