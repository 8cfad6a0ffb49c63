// The composer's small widgets: the ghost button of its controls, the send button, the
// rounded composer box, an attachment chip and the attach popover. Each paints from the
// workspace palette and the looks of controls_state.
#pragma once

#include <QFrame>
#include <QToolButton>

#include <functional>
#include <string>

#include "app/composer/controls_state.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/qt/workspace_palette.hpp"

class QLabel;

namespace velinto::composer::views {

// A quiet button: a tinted background only on hover or press; 0.42 opacity when disabled.
class GhostButton : public QToolButton {
  Q_OBJECT
 public:
  GhostButton(const QString& objectName, bool iconOnly, QWidget* parent = nullptr);
  void setLook(const qt::WorkspacePalette& palette, const std::string& symbol, qreal symbolSize);
  // A text label (model chooser): elided in the middle within `maxWidth`, then a chevron.
  void setTitle(const QString& title, int maxWidth, bool medium = false);
  // A symbol before the title (the folder menu).
  void setLeading(const std::string& symbol);
  QSize sizeHint() const override;
  bool hovered() const { return hovered_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  bool iconOnly_;
  bool hovered_ = false;
  qt::WorkspacePalette palette_;
  std::string symbol_;
  qreal symbolSize_ = 14;
  QString title_;
  int maxWidth_ = 168;
  bool medium_ = false;
  std::string leading_;
};

// The resize grip over the box's top edge: drag up to make the field taller, double-click
// for the automatic height.
class ComposerGrip : public QWidget {
  Q_OBJECT
 public:
  explicit ComposerGrip(QWidget* parent = nullptr);
  void setLook(const qt::WorkspacePalette& palette, bool shown);
  bool shown() const { return shown_ || dragging_; }
  // Vertical translation since the press (upward negative); `ended` on release.
  std::function<void(double translationY, bool ended)> onDrag;
  std::function<void()> onReset;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  bool shown_ = false, dragging_ = false;
  QPointF pressAt_;
  double lastDy_ = 0;
};

// The send button: the round glyph (send or stop), or the "Send when ready" pill.
class SendButton : public QToolButton {
  Q_OBJECT
 public:
  explicit SendButton(QWidget* parent = nullptr);
  void setLook(const qt::WorkspacePalette& palette, bool stop, bool armed, bool pill, double opacity);
  bool pill() const { return pill_; }
  bool armed() const { return armed_; }
  double drawnOpacity() const { return opacity_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  bool stop_ = false, armed_ = false, pill_ = false;
  double opacity_ = 1.0;
};

// The rounded box around the field and the controls row.
class ComposerBox : public QFrame {
  Q_OBJECT
 public:
  explicit ComposerBox(QWidget* parent = nullptr);
  void setLook(const qt::WorkspacePalette& palette, bool dropActive, bool focused, bool armed);
  const BoxLook& look() const { return look_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  BoxLook look_;
};

// A rounded filled frame (chips, pills, banners).
class RoundedFrame : public QFrame {
  Q_OBJECT
 public:
  RoundedFrame(qreal radius, QWidget* parent = nullptr);
  void setColors(const QColor& fill, const QColor& border);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal radius_;
  QColor fill_ = Qt::transparent, border_;
};

// One attachment: kind symbol, name, remove button.
class AttachmentChip : public RoundedFrame {
  Q_OBJECT
 public:
  AttachmentChip(const conversation::ComposerAttachment& attachment, const qt::WorkspacePalette& palette,
                 std::function<void()> onRemove, QWidget* parent = nullptr);
  QString title() const;

 private:
  QLabel* title_;
};

// The attach popover: a Qt::Popup frame of rows.
struct AttachRow {
  QString title;
  std::string symbol;
  bool checked = false;
  bool separatorBefore = false;
  std::function<void()> action;
};
class AttachPopover : public QFrame {
  Q_OBJECT
 public:
  AttachPopover(const qt::WorkspacePalette& palette, const std::vector<AttachRow>& rows, QWidget* parent = nullptr);
  QStringList titles() const;
  // Runs the row titled `title` as a click would (closes the popover first).
  bool trigger(const QString& title);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qt::WorkspacePalette palette_;
  std::vector<AttachRow> rows_;
};

}  // namespace velinto::composer::views
