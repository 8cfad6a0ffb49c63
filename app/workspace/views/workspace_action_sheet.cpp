#include "app/workspace/views/workspace_action_sheet.hpp"

#include "app/workspace/views/marks.hpp"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QStyle>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace velinto::workspace::views {

using qt::Ink;

WorkspaceNameField::WorkspaceNameField(QWidget* parent) : QLineEdit(parent) {
  setPlaceholderText("Workspace name");
  setAccessibleName("Workspace name");
  setFrame(false);
}

void WorkspaceNameField::showEvent(QShowEvent* e) {
  QLineEdit::showEvent(e);
  if (selectedOnOpen_) return;
  selectedOnOpen_ = true;
  // One turn later, once the dialog is up: select everything and take the keyboard.
  QTimer::singleShot(0, this, [this] {
    setFocus(Qt::OtherFocusReason);
    selectAll();
  });
}

void WorkspaceNameField::inputMethodEvent(QInputMethodEvent* e) {
  composing_ = !e->preeditString().isEmpty();
  QLineEdit::inputMethodEvent(e);
}

void WorkspaceNameField::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !composing_) {
    if (onSubmit) onSubmit();
    e->accept();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

WorkspaceActionSheet::WorkspaceActionSheet(const chrome::ActionTarget& target,
                                           std::function<void(const std::string&)> confirm, QWidget* parent)
    : QDialog(parent), target_(target), confirmAction_(std::move(confirm)) {
  const auto palette = chromePalette();
  const bool rename = target.action == chrome::WorkspaceAction::rename;
  setWindowModality(Qt::WindowModal);
  setWindowTitle(QString::fromStdString(chrome::actionLabel(target.action)));
  setFixedWidth(370);
  setAttribute(Qt::WA_DeleteOnClose);
  QPalette p = this->palette();
  p.setColor(QPalette::Window, palette.color(Ink::raised));
  setPalette(p);
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* title = new QLabel(QString::fromStdString(chrome::actionSheetTitle(target)), this);
  title->setTextFormat(Qt::PlainText);
  title->setFont(palette.font(17, QFont::DemiBold));
  title->setWordWrap(true);
  column->addWidget(title);
  if (rename) {
    auto* box = new QWidget(this);
    box->setObjectName("nameBox");
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(8, 8, 8, 8);
    field_ = new WorkspaceNameField(box);
    field_->setText(QString::fromStdString(target.workspace.title));
    field_->setFont(palette.font(13));
    field_->onSubmit = [this] { submit(); };
    boxLayout->addWidget(field_);
    // The box's border follows the field's focus.
    box->setStyleSheet(QString("#nameBox { background: %1; border: 1px solid %2; border-radius: 5px; }"
                               "#nameBox[focused=\"true\"] { border-color: %3; }")
                           .arg(palette.color(Ink::main).name(), palette.color(Ink::fieldLine).name(),
                                palette.color(Ink::accent).name()));
    connect(qApp, &QApplication::focusChanged, box, [box, this](QWidget*, QWidget* now) {
      box->setProperty("focused", now == field_);
      box->style()->unpolish(box);
      box->style()->polish(box);
    });
    connect(field_, &QLineEdit::textChanged, this, [this] { refresh(); });
    column->addWidget(box);
  } else {
    auto* warning = new QLabel(chrome::kCloseWarning, this);
    warning->setWordWrap(true);
    warning->setFont(palette.font(13));
    column->addWidget(warning);
  }
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(8);
  buttons->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel_);
  confirm_ = new QPushButton(QString::fromStdString(chrome::actionSheetConfirmTitle(target.action)), this);
  confirm_->setMinimumHeight(28);
  confirm_->setFont(palette.font(13, QFont::Medium));
  confirm_->setAutoDefault(false);
  confirm_->setDefault(rename);  // close mode has no default: Return never closes a workspace
  const QColor fill = rename ? palette.color(Ink::primaryButton) : palette.color(Ink::diffRemovedBg);
  const QColor text = rename ? palette.color(Ink::onControl) : palette.color(Ink::error);
  confirm_->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 5px;"
                                  " padding: 0 10px; }")
                              .arg(fill.name(), text.name()));
  connect(confirm_, &QPushButton::clicked, this, [this] { submit(); });
  buttons->addWidget(confirm_);
  column->addLayout(buttons);
  refresh();
}

void WorkspaceActionSheet::refresh() {
  const std::string name = field_ ? field_->text().toStdString() : target_.workspace.title;
  const bool can = chrome::canConfirm(target_.action, name);
  confirm_->setEnabled(can);
  auto* dim = qobject_cast<QGraphicsOpacityEffect*>(confirm_->graphicsEffect());
  if (!dim) {
    dim = new QGraphicsOpacityEffect(confirm_);
    confirm_->setGraphicsEffect(dim);
  }
  dim->setOpacity(can ? 1.0 : 0.5);
}

void WorkspaceActionSheet::submit() {
  const std::string name = field_ ? field_->text().toStdString() : target_.workspace.title;
  if (!chrome::canConfirm(target_.action, name)) return;
  if (confirmAction_) confirmAction_(name);  // as typed: the model trims
  accept();
}

}  // namespace velinto::workspace::views
