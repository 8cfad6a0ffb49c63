// ConversationPane: the centre column's conversation, as the window puts it together: the
// tab's title, the transcript of the window's conversation model (TranscriptArea) and the
// composer under it (Composer and ComposerView, on the column's draft store, so each tab
// keeps its own draft). The pane is the composer's host: it tells the composer which tab,
// profile and folder it writes for.
//
//   ConversationPane pane(main, conversation, palette);
//   pane.showTab(selection, "Fix the parser", hint, cwd);
//
// GUI thread only.
#pragma once

#include "app/composer/composer.hpp"
#include "app/conversation/column/draft_store.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/transcript_scroll.hpp"
#include "app/qt/workspace_palette.hpp"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace velinto::conversation::views {
class TranscriptArea;
}
namespace velinto::composer::views {
class ComposerView;
class ComposerTextField;
}  // namespace velinto::composer::views

namespace velinto::window::views {

class ConversationPane : public QWidget, private composer::ComposerHost {
 public:
  ConversationPane(base::Executor& main, conversation::ConversationModel& model, const qt::WorkspacePalette& palette,
                   QWidget* parent = nullptr);
  ~ConversationPane() override;

  // The tab shown (none: the empty state with `hint`). `hint` also stands under the title
  // while the tab's conversation has no session yet.
  void showTab(const composer::ComposerSelection& selection, const QString& title, const QString& hint,
               std::optional<std::string> cwd);

  conversation::views::TranscriptArea* transcript() const { return transcript_; }
  composer::views::ComposerView* composerView() const { return composerView_; }
  composer::views::ComposerTextField* composerField() const;
  composer::Composer& composer() { return *composer_; }
  QLabel* title() const { return title_; }
  QLabel* hint() const { return hint_; }
  conversation::column::DraftStore& drafts() { return drafts_; }

 private:
  // ComposerHost
  composer::ComposerSelection selection() const override { return selection_; }
  std::optional<std::string> surfaceCwd() const override { return cwd_; }
  bool isConversationVisible() const override { return isVisible(); }

  void updateHint();
  static QPalette palette_of(QWidget* w);

  conversation::ConversationModel& model_;
  conversation::TranscriptScroll scroll_;
  conversation::column::DraftStore drafts_;
  composer::ComposerSelection selection_;
  std::optional<std::string> cwd_;
  std::unique_ptr<composer::Composer> composer_;
  QLabel* title_;
  QLabel* hint_;
  QLabel* empty_;
  conversation::views::TranscriptArea* transcript_;
  composer::views::ComposerView* composerView_;
  base::Subscription modelChanged_;
};

}  // namespace velinto::window::views
