// Blocks of the transcript beside its rows: `ReasonBlock` (why a conversation cannot show
// rows or run, in the error ink when it failed, with an optional action button) and
// `ThinkingRecapRow` (a recorded thinking block: "Thought for 12s · headline", opening to
// the thinking text in a scroll area of capped height).
//
//   auto* reason = new ReasonBlock(palette, "The session ended.", false, "Open terminal", open);
//   auto* recap = new ThinkingRecapRow(palette, event.text, event.durationMs, 176);
//
// GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/qt/workspace_palette.hpp"

class QLabel;
class QPushButton;
class QScrollArea;

namespace velinto::conversation::views {

class ReasonBlock : public QWidget {
  Q_OBJECT
 public:
  ReasonBlock(const qt::WorkspacePalette& palette, const std::string& reason, bool failed,
              const std::optional<std::string>& actionTitle, std::function<void()> open, QWidget* parent = nullptr);
  QLabel* text() const { return text_; }
  QPushButton* button() const { return button_; }

 private:
  QLabel* text_ = nullptr;
  QPushButton* button_ = nullptr;
};

class ThinkingRecapRow : public QWidget {
  Q_OBJECT
 public:
  // The headline of the latest thought in a thinking text, when one stands out.
  using Headline = std::function<std::optional<std::string>(const std::string& normalized)>;

  ThinkingRecapRow(const qt::WorkspacePalette& palette, const std::string& text, std::optional<std::int64_t> durationMs,
                   double maxScrollHeight, Headline headline = {}, QWidget* parent = nullptr);
  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  QString headerText() const { return header_; }
  QScrollArea* textArea() const { return area_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  QString header_;
  std::string normalized_;
  double maxScrollHeight_;
  bool expanded_ = false;
  QScrollArea* area_ = nullptr;
  QRect headerRect_;
};

}  // namespace velinto::conversation::views
