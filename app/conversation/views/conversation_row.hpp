// ConversationRowWidget: one row of the transcript, laid out from its `RowLayout`: a
// roll-up of tool activity, a sprint divider, or a message with its avatar, content
// column (user card or highlight plate), heading, error note and hover footer. The pieces
// that belong to the transcript rows (message bodies, roll-ups, sprint dividers, side
// answers) come from `RowSlots`, so better widgets drop in without touching the row.
//
//   auto slots = std::make_shared<RowSlots>();
//   auto* row = new ConversationRowWidget(palette, slots, parent);
//   row->setRow(item, facts, author, env);   // again whenever the item or its facts change
//
// GUI thread only.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/conversation/column/row_layout.hpp"
#include "app/qt/workspace_palette.hpp"

class QLabel;
class QVBoxLayout;
class QHBoxLayout;
class QVariantAnimation;

namespace velinto::conversation::views {

using column::RowAuthor;
using column::RowEnvironment;
using column::RowFacts;
using column::RowLayout;

// What a roll-up of tool activity is drawn from.
struct RollupInputs {
  std::string id;  // the disclosure key
  std::vector<ActivityEvent> events;
  std::optional<UsageValue> usage;
  std::optional<LiveActivityStatus> liveStatus;
  bool isLast = false;
  bool highlighted = false;
};

// Makers of the row's pieces. The defaults draw Markdown bodies and plain one-line
// summaries of roll-ups, sprints and side answers.
class RowSlots {
 public:
  virtual ~RowSlots() = default;
  // The body of a user, assistant or notice message.
  virtual QWidget* makeBody(const ConversationItem& item, const std::string& text, const qt::WorkspacePalette& palette);
  // Updates a body made above in place; false makes the row build a new one.
  virtual bool updateBody(QWidget* body, const ConversationItem& item, const std::string& text);
  virtual QWidget* makeRollup(const RollupInputs& in, const qt::WorkspacePalette& palette);
  virtual QWidget* makeSprint(const SprintBoundary& boundary, bool highlighted, const qt::WorkspacePalette& palette);
  virtual QWidget* makeSideAnswer(const SideAnswerItem& answer, const qt::WorkspacePalette& palette);
};

// The 27-point avatar: a symbol drawn on a rounded plate, or the agent's initial.
class RowAvatar : public QWidget {
  Q_OBJECT
 public:
  RowAvatar(const qt::WorkspacePalette& palette, QWidget* parent = nullptr);
  void setAvatar(const RowLayout::Avatar& avatar, bool isUser, const std::optional<std::string>& agentName);
  const std::string& symbol() const { return symbol_; }
  QSize sizeHint() const override { return {27, 27}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  std::string symbol_;
  QString initial_;
  bool isUser_ = false;
};

class ConversationRowWidget : public QWidget {
  Q_OBJECT

 public:
  ConversationRowWidget(const qt::WorkspacePalette& palette, std::shared_ptr<RowSlots> slots,
                        QWidget* parent = nullptr);

  // False when nothing the row shows changed.
  bool setRow(const ConversationItem& item, const RowFacts& facts, const RowAuthor& author,
              const RowEnvironment& env);
  const std::string& itemId() const { return item_.id; }
  const RowLayout& layoutState() const { return layout_; }
  QLabel* footerLabel() const { return footerParts_; }
  QWidget* contentColumn() const { return column_; }

  // Hover footer opacity, 0 to 0.7 (tests read it).
  double footerOpacity() const { return footerOpacity_; }

 Q_SIGNALS:
  // The row's height may have changed without a new item (a body finished parsing).
  void heightMayHaveChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void contextMenuEvent(QContextMenuEvent*) override;

 private:
  void rebuild();
  void applyFooter();
  void placeFooter();
  void setHovering(bool hovering);
  QWidget* makeHeading();

  qt::WorkspacePalette palette_;
  std::shared_ptr<RowSlots> slots_;
  ConversationItem item_;
  RowFacts facts_;
  RowAuthor author_;
  RowEnvironment env_;
  RowLayout layout_;
  bool built_ = false;

  QHBoxLayout* outer_ = nullptr;
  QWidget* avatarBox_ = nullptr;
  RowAvatar* avatar_ = nullptr;
  QWidget* column_ = nullptr;
  QVBoxLayout* columnLayout_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* footer_ = nullptr;
  QLabel* footerParts_ = nullptr;
  QLabel* footerRun_ = nullptr;
  QWidget* footerDot_ = nullptr;
  QLabel* headingTime_ = nullptr;
  QVariantAnimation* fade_ = nullptr;
  double footerOpacity_ = 0;
  bool hovering_ = false;
};

}  // namespace velinto::conversation::views
