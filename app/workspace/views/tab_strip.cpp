#include "app/workspace/views/tab_strip.hpp"

#include "app/qt/workspace_palette.hpp"
#include "app/workspace/views/marks.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

#include <cmath>
#include <map>

namespace velinto::workspace::views {

using qt::Ink;

namespace {

constexpr double kMarkDiameter = 19;
constexpr double kTitleMaxWidth = 180;
constexpr double kTitlePixels = 13.5;
constexpr int kMeterWidth = 26;

// A scroll area as wide as its row when there is room, and able to shrink to nothing, so
// the plus button follows the last tab until the row overflows and then stays at the end.
class FitScrollArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override { return widget() ? widget()->sizeHint() : QSize(0, 0); }
  QSize minimumSizeHint() const override { return {0, widget() ? widget()->sizeHint().height() : 0}; }
};

}  // namespace

// One tab: painted in one piece (marks, title, meter, lines), with the close button as a
// child so it has its own help text, accessible name and hover.
class TabItem : public QWidget {
 public:
  TabItem(TabStrip::Impl& strip, const base::Uuid& id, QWidget* parent);
  void apply(const chrome::TabEntry& entry, const chrome::TabStripState& strip, bool hovered, double closeOpacity);
  void setPhase(double phase) {
    phase_ = phase;
    update(markRect().toAlignedRect().adjusted(-2, -2, 2, 2));
  }
  const chrome::TabEntry& entry() const { return entry_; }
  GlyphButton* close() const { return close_; }
  QSize sizeHint() const override;
  QRectF markRect() const;
  QRectF titleRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  bool event(QEvent* e) override;

 private:
  QFont titleFont() const;
  double titleWidth() const;

  TabStrip::Impl& strip_;
  base::Uuid id_;
  chrome::TabEntry entry_;
  double height_ = 40, leading_ = 13;
  double phase_ = 0;
  GlyphButton* close_;
};

struct TabStrip::Impl {
  TabStrip& self;
  WorkspaceModel& model;
  settings::DefaultsStore& defaults;
  TabStripActions actions;
  chrome::TabStripInputs inputs;
  std::function<ActivityState(const base::Uuid&, const std::optional<base::Uuid>&)> activity;
  chrome::BoundAgents boundAgents;
  chrome::PiSurfaceProbe piProbe;
  chrome::TabStripState state;
  chrome::HoverTracker hoveredTab;
  std::map<base::Uuid, TabItem*> items;
  FitScrollArea* scroll = nullptr;
  QWidget* row = nullptr;
  QHBoxLayout* rowLayout = nullptr;
  GlyphButton* plus = nullptr;
  GlyphButton* toggle = nullptr;
  QTimer spinner;
  double phase = 0;
  std::optional<base::Uuid> scrolledFor;
  base::Subscription modelChanged, hostChanged, defaultsChanged;

  Impl(TabStrip& s, WorkspaceModel& m, settings::DefaultsStore& d, TabStripActions a)
      : self(s),
        model(m),
        defaults(d),
        actions(std::move(a)),
        boundAgents([&m](const base::Uuid& id) -> std::optional<std::string> {
          auto binding = m.executorBindings().binding(id);
          return binding ? std::optional(binding->kind) : std::nullopt;
        }),
        piProbe([](const base::Uuid&, const std::optional<std::string>&) { return false; }) {}

  void rebuild();
  void hoverChanged() {
    for (auto& [id, item] : items) applyItem(item);
  }
  void applyItem(TabItem* item) {
    const auto& e = item->entry();
    item->apply(e, state, hoveredTab.is(e.id), chrome::closeButtonOpacity(e.selected, hoveredTab.is(e.id)));
  }
  void scrollToSelected();
  void select(const base::Uuid& id) {
    model.setSelectedSurface(id);
    if (actions.onSelect) actions.onSelect();
  }
};

TabItem::TabItem(TabStrip::Impl& strip, const base::Uuid& id, QWidget* parent)
    : QWidget(parent), strip_(strip), id_(id), close_(new GlyphButton(Glyph::close, 16, this)) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
    if (strip_.actions.onClose) strip_.actions.onClose(id_);
  });
}

QFont TabItem::titleFont() const {
  return chromePalette().font(kTitlePixels, entry_.selected ? QFont::DemiBold : QFont::Normal);
}

double TabItem::titleWidth() const {
  QFontMetricsF metrics(titleFont());
  return std::min(kTitleMaxWidth, std::ceil(metrics.horizontalAdvance(QString::fromStdString(entry_.title))));
}

QRectF TabItem::markRect() const { return {leading_, (height_ - kMarkDiameter) / 2, kMarkDiameter, kMarkDiameter}; }

QRectF TabItem::titleRect() const { return {markRect().right() + 6, 0, titleWidth(), height_}; }

QSize TabItem::sizeHint() const {
  double w = titleRect().right() + (entry_.meter ? 6 + kMeterWidth : 0) + 4 + 16 + 7;
  return {static_cast<int>(std::ceil(w)), static_cast<int>(height_)};
}

void TabItem::apply(const chrome::TabEntry& entry, const chrome::TabStripState& strip, bool, double closeOpacity) {
  const bool resized = entry.title != entry_.title || entry.selected != entry_.selected || entry.meter != entry_.meter ||
                       height_ != strip.tabHeight || leading_ != strip.labelLeadingPadding;
  entry_ = entry;
  height_ = strip.tabHeight;
  leading_ = strip.labelLeadingPadding;
  setAccessibleName(QString::fromStdString(entry.title));
  close_->setToolTip(QString::fromStdString(entry.closeHelp));
  close_->setAccessibleName(QString::fromStdString(entry.closeAccessibleName));
  close_->setGlyphOpacity(closeOpacity);
  if (resized) {
    setFixedSize(sizeHint());
    updateGeometry();
  }
  close_->move(width() - 7 - 16, (static_cast<int>(height_) - 16) / 2);
  update();
}

void TabItem::paintEvent(QPaintEvent*) {
  const auto palette = chromePalette();
  QPainter p(this);
  const QRectF r = rect();
  if (entry_.selected) p.fillRect(r, palette.color(Ink::main));
  const QColor tint = entry_.selected ? palette.color(Ink::text) : palette.color(Ink::detail);
  paintActivityMark(p, markRect(), entry_.state, phase_, palette);
  paintTabMark(p, markRect(), entry_.mark, tint, palette);

  p.setFont(titleFont());
  p.setPen(tint);
  const QRectF title = titleRect();
  // One line, cut at the end; a title's own line breaks show as spaces.
  QString text = QString::fromStdString(entry_.title);
  text.replace(QChar('\n'), QChar(' ')).replace(QChar('\r'), QChar(' '));
  const QString shown = QFontMetricsF(p.font()).elidedText(text, Qt::ElideRight, title.width());
  p.drawText(title, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);

  if (entry_.meter) {
    const auto& telemetry = strip_.model.telemetry().surfaces;
    auto it = telemetry.find(entry_.id);
    const double cpu = it == telemetry.end() ? 0 : std::clamp(it->second.cpuPercent / 100.0, 0.0, 1.0);
    const QRectF meter(title.right() + 6, r.center().y() - 3, kMeterWidth, 6);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(Ink::selection));
    p.drawRoundedRect(meter, 3, 3);
    p.setBrush(palette.color(Ink::accent));
    p.drawRoundedRect(QRectF(meter.left(), meter.top(), std::max(3.0, meter.width() * cpu), meter.height()), 3, 3);
    p.setRenderHint(QPainter::Antialiasing, false);
  }
  p.fillRect(QRectF(r.width() - 1, 0, 1, r.height()), palette.color(Ink::hairline));
  if (entry_.selected) p.fillRect(QRectF(0, r.height() - 2, r.width(), 2), palette.color(Ink::accent));
}

void TabItem::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) strip_.select(id_);
}

void TabItem::contextMenuEvent(QContextMenuEvent* e) {
  if (strip_.actions.contextMenu) strip_.actions.contextMenu(id_, e->globalPos());
}

void TabItem::enterEvent(QEnterEvent*) {
  strip_.hoveredTab.enter(id_);
  strip_.hoverChanged();
}

void TabItem::leaveEvent(QEvent*) {
  strip_.hoveredTab.leave(id_);
  strip_.hoverChanged();
}

bool TabItem::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    std::string text = entry_.help;
    if (markRect().contains(help->pos()))
      text = entry_.markHelp ? *entry_.markHelp : chrome::activityHelpText(entry_.state);
    if (text.empty()) text = entry_.help;
    QToolTip::showText(help->globalPos(), QString::fromStdString(text), this);
    return true;
  }
  return QWidget::event(e);
}

void TabStrip::Impl::rebuild() {
  inputs.placementSidebar = chrome::prefersSidebarTabs(defaults);
  state = chrome::buildTabStrip(model, inputs, {.activity = activity, .boundAgents = &boundAgents, .piProbe = &piProbe});

  // Tabs that went away go; the others are updated in place and laid out in model order.
  std::map<base::Uuid, TabItem*> kept;
  for (const auto& entry : state.tabs) {
    auto it = items.find(entry.id);
    TabItem* item = it == items.end() ? new TabItem(*this, entry.id, row) : it->second;
    if (it != items.end()) items.erase(it);
    kept[entry.id] = item;
  }
  for (auto& [id, item] : items) item->deleteLater();
  items = std::move(kept);
  while (rowLayout->count() > 0) rowLayout->takeAt(0);
  rowLayout->setContentsMargins(static_cast<int>(state.rowLeadingPadding), 0, 0, 0);
  bool working = false;
  for (const auto& entry : state.tabs) {
    TabItem* item = items.at(entry.id);
    item->apply(entry, state, hoveredTab.is(entry.id), chrome::closeButtonOpacity(entry.selected, hoveredTab.is(entry.id)));
    rowLayout->addWidget(item);
    item->show();
    working = working || entry.state == ActivityState::working;
  }
  row->adjustSize();
  scroll->setFixedHeight(static_cast<int>(state.tabHeight));
  scroll->setVisible(!state.plusOnly);
  scroll->updateGeometry();
  toggle->setVisible(state.terminalToggle);
  toggle->setHighlighted(inputs.showingTerminal);
  toggle->setToolTip(QString::fromStdString(state.toggleHelp));
  toggle->setAccessibleName(QString::fromStdString(state.toggleAccessibleName));
  self.setFixedHeight(static_cast<int>(state.tabHeight));
  if (working && !spinner.isActive()) spinner.start();
  if (!working) spinner.stop();
  if (model.selectedSurface() != scrolledFor) scrollToSelected();
}

void TabStrip::Impl::scrollToSelected() {
  scrolledFor = model.selectedSurface();
  if (!scrolledFor || state.plusOnly) return;
  auto it = items.find(*scrolledFor);
  if (it == items.end()) return;
  // Lay out first, so the tab's place in the row is known.
  self.layout()->activate();
  const int centre = it->second->geometry().center().x();
  scroll->horizontalScrollBar()->setValue(centre - scroll->viewport()->width() / 2);
}

TabStrip::TabStrip(WorkspaceModel& model, settings::DefaultsStore& defaults, TabStripActions actions, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(*this, model, defaults, std::move(actions))) {
  auto& d = *impl_;
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  d.scroll = new FitScrollArea(this);
  d.scroll->setFrameShape(QFrame::NoFrame);
  d.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  d.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  d.scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  d.scroll->viewport()->setAutoFillBackground(false);
  d.row = new QWidget(d.scroll);
  d.rowLayout = new QHBoxLayout(d.row);
  d.rowLayout->setContentsMargins(0, 0, 0, 0);
  d.rowLayout->setSpacing(0);
  d.rowLayout->setSizeConstraint(QLayout::SetFixedSize);
  d.scroll->setWidget(d.row);
  layout->addWidget(d.scroll);
  d.plus = new GlyphButton(Glyph::plus, 30, this);
  d.plus->setToolTip("New conversation");
  d.plus->setAccessibleName("New conversation");
  d.plus->setObjectName("new-conversation");
  connect(d.plus, &QAbstractButton::clicked, this, [this] {
    if (impl_->actions.newConversation) impl_->actions.newConversation();
  });
  layout->addSpacing(4);
  layout->addWidget(d.plus);
  layout->addStretch(1);
  d.toggle = new GlyphButton(Glyph::terminal, 28, this);
  connect(d.toggle, &QAbstractButton::clicked, this, [this] {
    if (impl_->actions.toggleTerminal) impl_->actions.toggleTerminal();
  });
  layout->addSpacing(4);
  layout->addWidget(d.toggle);

  d.spinner.setInterval(40);
  connect(&d.spinner, &QTimer::timeout, this, [this] {
    auto& s = *impl_;
    s.phase = std::fmod(s.phase + 0.04, 1.0);
    for (auto& [id, item] : s.items)
      if (item->entry().state == ActivityState::working) item->setPhase(s.phase);
  });

  d.modelChanged = model.onChanged([this](Field f) {
    using F = Field;
    if (f == F::workspaces || f == F::selected || f == F::selectedSurface || f == F::telemetry ||
        f == F::executorBindingsRevision || f == F::activeMonitors)
      impl_->rebuild();
    if (f == F::selected) impl_->scrollToSelected();
  });
  d.hostChanged = model.host().onChanged([this] { impl_->rebuild(); });
  d.defaultsChanged = defaults.onChanged([this](const std::string& key) {
    if (key == chrome::kTabPlacementKey) impl_->rebuild();
  });
  d.rebuild();
}

TabStrip::~TabStrip() = default;

void TabStrip::setInputs(chrome::TabStripInputs inputs) {
  const bool widthChanged = inputs.width != impl_->inputs.width;
  impl_->inputs = std::move(inputs);
  impl_->rebuild();
  if (widthChanged) impl_->scrollToSelected();
}

void TabStrip::setActivity(std::function<ActivityState(const base::Uuid&, const std::optional<base::Uuid>&)> activity) {
  impl_->activity = std::move(activity);
  impl_->rebuild();
}

void TabStrip::rebuild() { impl_->rebuild(); }

const chrome::TabStripState& TabStrip::state() const { return impl_->state; }

QWidget* TabStrip::tab(const base::Uuid& id) const {
  auto it = impl_->items.find(id);
  return it == impl_->items.end() ? nullptr : it->second;
}

QAbstractButton* TabStrip::closeButton(const base::Uuid& id) const {
  auto it = impl_->items.find(id);
  return it == impl_->items.end() ? nullptr : it->second->close();
}

QAbstractButton* TabStrip::plusButton() const { return impl_->plus; }
QAbstractButton* TabStrip::terminalToggle() const { return impl_->toggle; }
QScrollArea* TabStrip::scrollArea() const { return impl_->scroll; }

void TabStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  impl_->scrollToSelected();
}

}  // namespace velinto::workspace::views
