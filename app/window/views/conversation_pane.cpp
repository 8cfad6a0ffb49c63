#include "conversation_pane.hpp"

#include "app/composer/views/composer_view.hpp"
#include "app/conversation/views/conversation_row.hpp"
#include "app/conversation/views/rows_view.hpp"
#include "app/conversation/views/transcript_area.hpp"
#include "app/qt/kit.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace velinto::window::views {

namespace kit = velinto::qt::kit;
using conversation::ModelField;

ConversationPane::ConversationPane(base::Executor& main, conversation::ConversationModel& model,
                                   const qt::WorkspacePalette& palette, QWidget* parent)
    : QWidget(parent), model_(model) {
  composer_ = std::make_unique<composer::Composer>(main, model_, drafts_, static_cast<composer::ComposerHost&>(*this));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  title_ = new QLabel(this);
  title_->setFont(kit::uiFont(14));
  title_->setTextFormat(Qt::PlainText);
  layout->addWidget(title_);
  QPalette secondary = palette_of(this);
  hint_ = new QLabel(this);
  hint_->setObjectName("conversationHint");
  hint_->setWordWrap(true);
  hint_->setTextFormat(Qt::PlainText);
  hint_->setPalette(secondary);
  layout->addWidget(hint_);
  // Without a tab there is nothing to read or write: one centred line says what to do.
  empty_ = new QLabel(this);
  empty_->setObjectName("conversationEmpty");
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setTextFormat(Qt::PlainText);
  empty_->setPalette(secondary);
  layout->addWidget(empty_, 1);
  transcript_ = new conversation::views::TranscriptArea(palette, model_, scroll_,
                                                        std::make_shared<conversation::views::RowSlots>(), this);
  layout->addWidget(transcript_, 1);
  composerView_ = new composer::views::ComposerView(*composer_, this);
  composerView_->setObjectName("composer");
  composerView_->setWorkspacePalette(palette);
  layout->addWidget(composerView_);
  modelChanged_ = model_.changed().subscribe([this](ModelField f) {
    if (f == ModelField::sessionId) updateHint();
  });
  showTab({}, "No tab selected", "", std::nullopt);
}

ConversationPane::~ConversationPane() {
  // The view draws the composer: it goes first.
  delete composerView_;
  composerView_ = nullptr;
}

QPalette ConversationPane::palette_of(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, kit::color(kit::Role::secondaryText));
  return p;
}

composer::views::ComposerTextField* ConversationPane::composerField() const { return composerView_->field(); }

void ConversationPane::showTab(const composer::ComposerSelection& selection, const QString& title, const QString& hint,
                               std::optional<std::string> cwd) {
  const bool tab = selection.surface.has_value();
  title_->setText(title);
  hint_->setText(tab ? hint : QString());
  empty_->setText(tab ? QString() : hint);
  empty_->setVisible(!tab);
  transcript_->setVisible(tab);
  composerView_->setVisible(tab);
  cwd_ = std::move(cwd);
  const bool moved = selection.surfaceKey != selection_.surfaceKey || selection.profile.id != selection_.profile.id ||
                     selection.profileEpoch != selection_.profileEpoch || selection.surface != selection_.surface;
  selection_ = selection;
  if (moved) {
    transcript_->setIdentity(selection.surfaceKey);
    composerView_->selectionChanged();
  }
  composerView_->setLayoutWidth(width(), width());
  updateHint();
}

void ConversationPane::updateHint() {
  // The hint stands in for a conversation that has no session yet.
  hint_->setVisible(selection_.surface && !hint_->text().isEmpty() && !model_.sessionId().has_value());
}

}  // namespace velinto::window::views
