#include "app/workspace/views/tab_placement_sheet.hpp"

#include "app/workspace/chrome/chrome_rules.hpp"
#include "app/workspace/views/marks.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace velinto::workspace::views {

using chrome::TabPlacement;
using qt::Ink;

namespace {

// One card: a square picture of the layout and its title; selected cards get an accent border.
class PlacementCard : public QWidget {
 public:
  PlacementCard(TabPlacement placement, QString title, std::function<bool()> selected, std::function<void()> pick,
                QWidget* parent)
      : QWidget(parent),
        placement_(placement),
        title_(std::move(title)),
        selected_(std::move(selected)),
        pick_(std::move(pick)) {
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title_);
    setMinimumSize(180, 210);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto palette = chromePalette();
    const bool on = selected_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double side = std::min<double>(width(), height() - 26);
    const QRectF image((width() - side) / 2, 0, side, side);
    QPainterPath clip;
    clip.addRoundedRect(image, 9, 9);
    p.fillPath(clip, palette.color(Ink::main));
    // The picture: a window with its rail and, for "top", a strip of tabs over the centre;
    // for "sidebar", tab rows under the selected workspace in the rail.
    const QRectF win = image.adjusted(side * 0.08, side * 0.14, -side * 0.08, -side * 0.14);
    p.setPen(QPen(palette.color(Ink::hairline), 1));
    p.setBrush(palette.color(Ink::raised));
    p.drawRoundedRect(win, 5, 5);
    const QRectF rail(win.left(), win.top(), win.width() * 0.3, win.height());
    p.fillRect(rail.adjusted(1, 1, 0, -1), palette.color(Ink::selection));
    const double row = win.height() / 9;
    p.setPen(Qt::NoPen);
    const bool inRail = placement_ == TabPlacement::sidebar;
    for (int i = 0; i < 5; ++i) {
      // In the sidebar picture the selected workspace's tab rows push the later rows down.
      const double y = rail.top() + row * (i + 1) + (inRail && i >= 2 ? row * 1.9 : 0);
      p.setBrush(i == 1 ? palette.color(Ink::accent) : palette.color(Ink::detail));
      p.drawRoundedRect(QRectF(rail.left() + 6, y, rail.width() - 14, row * 0.45), 2, 2);
      if (inRail && i == 1)
        for (int t = 0; t < 3; ++t) {
          p.setBrush(palette.color(Ink::panelDetail));
          p.drawRoundedRect(QRectF(rail.left() + 14, y + row * (0.7 + t * 0.6), rail.width() - 22, row * 0.35), 2, 2);
        }
    }
    if (placement_ == TabPlacement::top)
      for (int t = 0; t < 3; ++t) {
        p.setBrush(t == 0 ? palette.color(Ink::accent) : palette.color(Ink::detail));
        p.drawRoundedRect(QRectF(rail.right() + 8 + t * win.width() * 0.2, win.top() + 8, win.width() * 0.17, row * 0.55),
                          2, 2);
      }
    p.setBrush(Qt::NoBrush);
    p.setPen(on ? QPen(palette.color(Ink::accent), 2) : QPen(palette.color(Ink::hairline), 1));
    p.drawRoundedRect(image.adjusted(1, 1, -1, -1), 9, 9);
    p.setPen(on ? palette.color(Ink::text) : palette.color(Ink::panelDetail));
    p.setFont(palette.font(12.5, on ? QFont::DemiBold : QFont::Normal));
    p.drawText(QRectF(0, side + 8, width(), 18), Qt::AlignCenter, title_);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) pick_();
  }

 private:
  TabPlacement placement_;
  QString title_;
  std::function<bool()> selected_;
  std::function<void()> pick_;
};

}  // namespace

TabPlacementPicker::TabPlacementPicker(settings::DefaultsStore& defaults, QWidget* parent)
    : QWidget(parent), defaults_(defaults) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  auto make = [this](TabPlacement placement, const char* title) {
    return new PlacementCard(
        placement, title, [this, placement] { return chrome::selectedPlacement(defaults_) == placement; },
        [this, placement] { chrome::choosePlacement(defaults_, placement); }, this);
  };
  top_ = make(TabPlacement::top, "Tabs on top");
  sidebar_ = make(TabPlacement::sidebar, "Tabs in sidebar");
  row->addWidget(top_);
  row->addWidget(sidebar_);
  changed_ = defaults.onChanged([this](const std::string& key) {
    if (key == chrome::kTabPlacementKey) {
      top_->update();
      sidebar_->update();
    }
  });
}

QWidget* TabPlacementPicker::card(TabPlacement placement) const {
  return placement == TabPlacement::top ? top_ : sidebar_;
}

TabPlacementSheet::TabPlacementSheet(settings::DefaultsStore& defaults, QWidget* parent)
    : QDialog(parent), defaults_(defaults) {
  const auto palette = chromePalette();
  setWindowModality(Qt::WindowModal);
  setWindowTitle("Where should tabs live?");
  setAttribute(Qt::WA_DeleteOnClose);
  QPalette p = this->palette();
  p.setColor(QPalette::Window, palette.color(Ink::raised));
  setPalette(p);
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(26, 26, 26, 26);
  column->setSpacing(18);
  auto* title = new QLabel("Where should tabs live?", this);
  title->setFont(palette.font(17, QFont::DemiBold));
  column->addWidget(title, 0, Qt::AlignHCenter);
  picker_ = new TabPlacementPicker(defaults, this);
  picker_->setFixedWidth(460);
  picker_->setFixedHeight(260);
  column->addWidget(picker_, 0, Qt::AlignHCenter);
  continue_ = new QPushButton("Continue", this);
  continue_->setDefault(true);
  continue_->setMinimumHeight(32);
  connect(continue_, &QPushButton::clicked, this, [this] {
    chrome::markPlacementChosen(defaults_);
    accept();
  });
  column->addWidget(continue_, 0, Qt::AlignHCenter);
  auto* note = new QLabel("Change it anytime in Settings", this);
  note->setFont(palette.font(11));
  QPalette np = note->palette();
  np.setColor(QPalette::WindowText, palette.color(Ink::placeholder));
  note->setPalette(np);
  column->addWidget(note, 0, Qt::AlignHCenter);
}

}  // namespace velinto::workspace::views
