#include "conversation_pane.hpp"

#include "app/composer/views/composer_text_field.hpp"
#include "app/conversation/views/conversation_row.hpp"
#include "app/conversation/views/rows_view.hpp"
#include "app/conversation/views/transcript_area.hpp"
#include "app/qt/kit.hpp"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace velinto::window::views {

namespace kit = velinto::qt::kit;
using conversation::ModelField;

ConversationPane::ConversationPane(conversation::ConversationModel& model, const qt::WorkspacePalette& palette,
                                   QWidget* parent)
    : QWidget(parent), model_(model) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  title_ = new QLabel(this);
  title_->setFont(kit::uiFont(14));
  title_->setTextFormat(Qt::PlainText);
  layout->addWidget(title_);
  hint_ = new QLabel(this);
  hint_->setObjectName("conversationHint");
  hint_->setWordWrap(true);
  hint_->setTextFormat(Qt::PlainText);
  QPalette secondary = hint_->palette();
  secondary.setColor(QPalette::WindowText, kit::color(kit::Role::secondaryText));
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
  sendError_ = new QLabel(this);
  sendError_->setObjectName("sendError");
  sendError_->setWordWrap(true);
  sendError_->setTextFormat(Qt::PlainText);
  QPalette error = sendError_->palette();
  error.setColor(QPalette::WindowText, palette.color(qt::Ink::error));
  sendError_->setPalette(error);
  sendError_->hide();
  layout->addWidget(sendError_);
  // The prompt field sits in a rounded box of the palette's raised fill.
  auto* box = composerBox_ = new QFrame(this);
  box->setObjectName("composerBox");
  box->setStyleSheet(QString("QFrame#composerBox { background: %1; border: 1px solid %2; border-radius: 10px; }")
                         .arg(palette.color(qt::Ink::raised).name(), palette.color(qt::Ink::fieldLine).name()));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(12, 8, 12, 8);
  composer_ = new composer::views::ComposerTextField(box);
  composer_->setObjectName("composer");
  composer_->setPalette(palette, 13);
  composer_->setMinimumLines(2);
  composer_->setMaximumFieldHeight(220);
  composer_->setPrompt("Message the agent…");
  // Every edit goes to the tab's draft, so switching tabs keeps what was typed.
  composer_->onTextEdited = [this](const QString& text) {
    if (!key_) return;
    auto draft = drafts_[*key_].value_or(conversation::column::DraftCustody{});
    draft.text = text.toStdString();
    drafts_.write(*key_, draft.text.empty() && draft.attachments.empty() ? std::nullopt : std::optional(draft));
  };
  composer_->onSubmit = [this] { submit(); };
  boxLayout->addWidget(composer_);
  layout->addWidget(box);
  modelChanged_ = model_.changed().subscribe([this](ModelField f) {
    if (f == ModelField::sendError || f == ModelField::projection || f == ModelField::sessionId) updateHint();
  });
  showTab(std::nullopt, "No tab selected", "", std::nullopt, std::nullopt);
}

ConversationPane::~ConversationPane() = default;

void ConversationPane::showTab(const std::optional<std::string>& key, const QString& title, const QString& hint,
                               std::optional<base::Uuid> surface, std::optional<settings::OrganizationProfile> profile) {
  title_->setText(title);
  hint_->setText(hint);
  surface_ = surface;
  profile_ = std::move(profile);
  composer_->setEnabled(key.has_value());
  empty_->setText(key ? QString() : hint);
  empty_->setVisible(!key);
  transcript_->setVisible(key.has_value());
  composerBox_->setVisible(key.has_value());
  if (key != key_) {
    key_ = key;
    transcript_->setIdentity(key.value_or("-"));
    const auto draft = key ? drafts_[*key] : std::nullopt;
    composer_->showDraft(QString::fromStdString(key.value_or("-")),
                         QString::fromStdString(draft ? draft->text : std::string()));
  }
  updateHint();
}

void ConversationPane::updateHint() {
  const auto& error = model_.sendError();
  sendError_->setText(QString::fromStdString(error.value_or("")));
  sendError_->setVisible(error.has_value());
  // The hint stands in for a transcript that has nothing to show yet.
  hint_->setVisible(key_ && !hint_->text().isEmpty() && !model_.sessionId().has_value());
}

void ConversationPane::submit() {
  if (!key_ || !surface_) return;
  const std::string text = composer_->toPlainText().toStdString();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return;
  conversation::ConversationModel::Submission submission;
  submission.prompt = text;
  submission.surface = *surface_;
  submission.session = model_.sessionId().value_or("");
  submission.profile = profile_;
  const std::string key = *key_;
  drafts_.write(key, std::nullopt);
  composer_->showDraft(QString::fromStdString(key), QString());
  model_.submit(std::move(submission), [this, key, text](bool accepted) {
    // A prompt nobody took goes back into its draft, unless the user typed anew.
    if (accepted || drafts_.hasContent(key)) return;
    conversation::column::DraftCustody draft;
    draft.text = text;
    drafts_.write(key, draft);
    if (key_ == key) composer_->showDraft(QString::fromStdString(key), QString::fromStdString(text));
  });
}

}  // namespace velinto::window::views
