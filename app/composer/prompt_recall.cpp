#include "app/composer/prompt_recall.hpp"

#include "app/composer/composer_rules.hpp"

namespace velinto::composer {

std::optional<std::string> historyText(const conversation::ConversationItem& item) {
  const auto* user = std::get_if<conversation::ConversationItem::User>(&item.role);
  if (!user) return std::nullopt;
  std::string text;
  if (!item.content.empty()) {
    bool first = true;
    for (const auto& part : item.content) {
      if (part.kind != conversation::ConversationContentPart::Kind::text) continue;
      if (!first) text += "\n";
      text += part.text;
      first = false;
    }
  } else {
    text = user->text;
  }
  if (trimmed(text).empty()) return std::nullopt;
  return text;
}

PromptRecall::PromptRecall() = default;
PromptRecall::~PromptRecall() { ++*loadGeneration_; }

void PromptRecall::setHistory(std::optional<PromptHistory> history) {
  const bool changed = history.has_value() != history_.has_value() || (history && history->scope != history_->scope);
  history_ = std::move(history);
  if (changed) reset();
}

void PromptRecall::reset() {
  recall_.reset();
  cancelLoad();
}

void PromptRecall::cancelLoad() {
  ++*loadGeneration_;
  loading_ = false;
}

bool PromptRecall::browse(bool older, RecallField& field) {
  if (!history_) return false;
  if (!field.editable()) return false;
  if (field.selectionLength() != 0) return false;
  const int caret = field.selectionStart(), total = field.length();
  if (caret > total) return false;
  const int boundary = older ? 0 : total;
  const bool onEdge = caret == boundary || (recall_ && caret == total) ||
                      (older ? field.caretOnFirstLine() : field.caretOnLastLine());
  if (!onEdge) return false;
  if (!older) {
    if (!recall_) return false;
    cancelLoad();
  }
  bool handled = step(older, history_->rows ? history_->rows() : std::vector<HistoryRow>{}, field);
  if (older && !handled) handled = loadEarlier(field);
  return handled;
}

bool PromptRecall::step(bool older, const std::vector<HistoryRow>& rows, RecallField& field) {
  std::vector<int> candidates;
  if (recall_) {
    int at = -1;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i)
      if (rows[i].id == recall_->id) {
        at = i;
        break;
      }
    if (at < 0) {
      recall_.reset();  // the rows changed under the recall: its draft is dropped
    } else if (older) {
      for (int i = at - 1; i >= 0; --i) candidates.push_back(i);
    } else {
      for (int i = at + 1; i < static_cast<int>(rows.size()); ++i) candidates.push_back(i);
    }
  }
  if (!recall_) {
    if (!older) return false;
    for (int i = static_cast<int>(rows.size()) - 1; i >= 0; --i) candidates.push_back(i);
  }
  for (int i : candidates) {
    if (!rows[i].text) continue;
    Recall next = recall_ ? *recall_ : Recall{"", field.text(), field.selectionStart(), field.selectionLength()};
    if (!field.replace(*rows[i].text, std::nullopt, 0)) return false;
    next.id = rows[i].id;
    recall_ = next;
    return true;
  }
  if (older || !recall_) return false;
  if (!field.replace(recall_->draft, recall_->draftStart, recall_->draftLength)) return false;
  recall_.reset();
  return true;
}

bool PromptRecall::loadEarlier(RecallField& field) {
  if (loading_) return true;
  if (!history_->canLoadEarlier || !history_->canLoadEarlier()) return false;
  loading_ = true;
  const int mine = ++*loadGeneration_;
  loadNext(loadGeneration_, mine, history_->scope, &field, field.selectionStart(), field.selectionLength());
  return true;
}

void PromptRecall::loadNext(std::shared_ptr<int> generation, int mine, std::string scope, RecallField* field,
                            int start, int length) {
  // The field owns this recall, so a load that outlives either finds its generation moved
  // on (reset, destruction) and does nothing.
  history_->loadEarlier([this, generation, mine, scope, field, start, length](bool loaded) {
    if (*generation != mine) return;
    const bool stillCurrent = loaded && history_ && history_->scope == scope && field->focused() &&
                              field->selectionStart() == start && field->selectionLength() == length &&
                              field->editable();
    if (!stillCurrent) {
      loading_ = false;
      return;
    }
    if (step(true, history_->rows(), *field)) {
      loading_ = false;
      return;
    }
    loadNext(generation, mine, scope, field, start, length);
  });
}

}  // namespace velinto::composer
