// ConversationPane: the centre column's conversation, as the window puts it together: the
// tab's title, the transcript of the window's conversation model (TranscriptArea) and the
// composer's prompt field under it. Each tab keeps its own draft (the draft store of the
// column, keyed by the tab's key); Return hands the prompt to the conversation model for
// the shown tab.
//
//   ConversationPane pane(conversation, palette);
//   pane.showTab("W/S", "Fix the parser", surfaceId, profile, sessionId);
//
// GUI thread only.
#pragma once

#include "app/conversation/column/draft_store.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/transcript_scroll.hpp"
#include "app/qt/workspace_palette.hpp"
#include "app/settings/account_host.hpp"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace velinto::conversation::views {
class TranscriptArea;
}
namespace velinto::composer::views {
class ComposerTextField;
}

namespace velinto::window::views {

class ConversationPane : public QWidget {
 public:
  ConversationPane(conversation::ConversationModel& model, const qt::WorkspacePalette& palette,
                   QWidget* parent = nullptr);
  ~ConversationPane() override;

  // The tab shown: its key names the transcript's identity and the draft; none shows the
  // empty state. `hint` is the line under the title when the transcript has nothing yet.
  void showTab(const std::optional<std::string>& key, const QString& title, const QString& hint,
               std::optional<base::Uuid> surface, std::optional<settings::OrganizationProfile> profile);

  conversation::views::TranscriptArea* transcript() const { return transcript_; }
  composer::views::ComposerTextField* composer() const { return composer_; }
  QLabel* title() const { return title_; }
  QLabel* hint() const { return hint_; }
  conversation::column::DraftStore& drafts() { return drafts_; }

 private:
  void submit();
  void updateHint();

  conversation::ConversationModel& model_;
  conversation::TranscriptScroll scroll_;
  conversation::column::DraftStore drafts_;
  QLabel* title_;
  QLabel* hint_;
  QLabel* empty_;
  QWidget* composerBox_;
  conversation::views::TranscriptArea* transcript_;
  composer::views::ComposerTextField* composer_;
  QLabel* sendError_;
  std::optional<std::string> key_;
  std::optional<base::Uuid> surface_;
  std::optional<settings::OrganizationProfile> profile_;
  base::Subscription modelChanged_;
};

}  // namespace velinto::window::views
