#include "app/workspace/views/workspace_rail.hpp"

#include "app/shell/app_command.hpp"
#include "app/workspace/chrome/chrome_rules.hpp"
#include "app/workspace/chrome/tab_strip_state.hpp"
#include "app/workspace/views/marks.hpp"
#include "app/workspace/views/tab_menu.hpp"
#include "app/workspace/views/workspace_action_sheet.hpp"

#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>
#include <map>

namespace velinto::workspace::views {

using chrome::WorkspaceAction;
using chrome::WorkspaceMenuItem;
using qt::Ink;
using shell::AppCommand;

// One workspace row: painted background, working dot and title; the hover controls are
// child buttons so they carry their own help texts and names.
class WorkspaceRowWidget : public QWidget {
 public:
  WorkspaceRowWidget(WorkspaceRail::Impl& rail, const base::Uuid& id, QWidget* parent);
  void apply(const chrome::WorkspaceRowState& row);
  const chrome::WorkspaceRowState& state() const { return row_; }
  void setPulse(double phase) {
    phase_ = phase;
    update(QRect(0, 0, 20, height()));
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void resizeEvent(QResizeEvent*) override { apply(row_); }

 private:
  WorkspaceRail::Impl& rail_;
  base::Uuid id_;
  chrome::WorkspaceRowState row_;
  double phase_ = 0;
  GlyphButton* plus_;
  GlyphButton* actions_;
};

// A foot row (Monitor, Guide): icon, title, optional amber dot, chevron.
class FootRow : public QWidget {
 public:
  FootRow(QString title, std::function<void()> action, QWidget* parent)
      : QWidget(parent), title_(std::move(title)), action_(std::move(action)) {
    setFixedHeight(26);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title_);
  }
  void setShown(bool on) {
    shown_ = on;
    update();
  }
  void setDot(bool on) {
    dot_ = on;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto palette = chromePalette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (shown_) {
      p.setPen(Qt::NoPen);
      p.setBrush(palette.color(Ink::selection));
      p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    p.setPen(shown_ ? palette.color(Ink::panelTitle) : palette.color(Ink::detail));
    p.setFont(palette.font(12, shown_ ? QFont::Medium : QFont::Normal));
    p.drawText(QRectF(7, 0, width() - 40, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
    if (dot_) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgbF(0.91f, 0.745f, 0.478f));
      p.drawEllipse(QRectF(width() - 26, height() / 2.0 - 3, 6, 6));
    }
    QColor chevron = palette.color(Ink::placeholder);
    chevron.setAlphaF(0.65f);
    p.setPen(QPen(chevron, 1.4, Qt::SolidLine, Qt::RoundCap));
    const double x = width() - 11, y = height() / 2.0;
    p.drawPolyline(QPolygonF({QPointF(x - 2.5, y - 4), QPointF(x + 1.5, y), QPointF(x - 2.5, y + 4)}));
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && action_) action_();
  }

 private:
  QString title_;
  std::function<void()> action_;
  bool shown_ = false, dot_ = false;
};

// A tab listed under its workspace: activity and agent marks, a title of up to two lines,
// and on hover a stop button (while it works) and a close button (also while selected).
class SidebarTabRow : public QWidget {
 public:
  SidebarTabRow(WorkspaceRail::Impl& rail, const base::Uuid& id, QWidget* parent);
  void apply(const chrome::SidebarTabEntry& entry);
  const chrome::SidebarTabEntry& entry() const { return entry_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void enterEvent(QEnterEvent*) override {
    hovering_ = true;
    apply(entry_);
  }
  void leaveEvent(QEvent*) override {
    hovering_ = false;
    apply(entry_);
  }
  void resizeEvent(QResizeEvent*) override { apply(entry_); }

 private:
  QRectF textRect() const { return QRectF(12 + 6 + 14 + 7, 3, width() - (12 + 6 + 14 + 7) - 6 - 36, height() - 6); }
  WorkspaceRail::Impl& rail_;
  base::Uuid id_;
  chrome::SidebarTabEntry entry_;
  bool hovering_ = false;
  GlyphButton* stop_;
  GlyphButton* close_;
};

// Calls back when the watched widget changes size (the list's viewport, for its overlays).
class ResizeWatcher : public QObject {
 public:
  ResizeWatcher(QWidget* watched, std::function<void()> onResize) : QObject(watched), onResize_(std::move(onResize)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Resize) onResize_();
    return false;
  }

 private:
  std::function<void()> onResize_;
};

struct WorkspaceRail::Impl {
  WorkspaceRail& self;
  WorkspaceModel& model;
  WorkspaceRailServices services;
  chrome::HoverTracker hover;
  bool conversationBusy = false, hasEntries = false, showMeters = false;
  RailPane shownPane = RailPane::chat;
  int incompleteSetup = 0;
  std::map<base::Uuid, WorkspaceRowWidget*> rows;
  std::map<base::Uuid, SidebarTabRow*> tabRows;
  chrome::BoundAgents boundAgents{[this](const base::Uuid& id) -> std::optional<std::string> {
    auto binding = model.executorBindings().binding(id);
    return binding ? std::optional(binding->kind) : std::nullopt;
  }};
  std::optional<base::Uuid> scrolledFor;
  base::Subscription defaultsChanged;
  QWidget* list = nullptr;
  QVBoxLayout* listLayout = nullptr;
  QScrollArea* scroll = nullptr;
  GlyphButton* add = nullptr;
  QWidget* empty = nullptr;
  QWidget* loading = nullptr;
  FootRow* monitor = nullptr;
  FootRow* guide = nullptr;
  QPointer<WorkspaceActionSheet> sheet;
  QTimer pulse;
  double phase = 0;
  base::Subscription modelChanged, commands;

  Impl(WorkspaceRail& s, WorkspaceModel& m, WorkspaceRailServices sv) : self(s), model(m), services(std::move(sv)) {}

  OrganizationProfile profile() const {
    if (services.activeProfile) return services.activeProfile();
    return model.visibleProfile().value_or(OrganizationProfile{});
  }
  bool working(const Workspace& w) const { return services.workspaceWorking && services.workspaceWorking(w); }
  void setPane(RailPane pane) {
    if (services.setPane) services.setPane(pane);
  }
  void report(const std::string& text) {
    if (services.report) services.report(text);
  }

  void rebuild();
  void hoverChanged() { rebuild(); }
  void scrollToSelection();
  void placeOverlays() {
    const QSize view = scroll->viewport()->size();
    empty->adjustSize();
    empty->move((view.width() - empty->width()) / 2, (view.height() - empty->height()) / 2);
    loading->move((view.width() - loading->width()) / 2, 12);
  }
  void openSheet(const chrome::ActionTarget& target) {
    if (sheet) sheet->close();
    auto captured = target;
    sheet = new WorkspaceActionSheet(
        target,
        [this, captured](const std::string& name) {
          chrome::confirmWorkspaceAction(model, captured, profile(), name, services.cancelNativeTurns);
        },
        self.window());
    sheet->open();
  }
  bool pick(WorkspaceAction action, const Workspace& w, const OrganizationProfile& captured) {
    auto target = chrome::pickWorkspaceAction(model, action, w, captured, profile());
    if (!target) return false;
    openSheet(*target);
    return true;
  }
  bool tabsInRail() const {
    return services.defaults && chrome::prefersSidebarTabs(*services.defaults);
  }
  void closeTab(const base::Uuid& id) { model.closeTab(id, services.cancelNativeTurns); }
  void selectTab(const base::Uuid& id) {
    model.setSelectedSurface(id);
    setPane(RailPane::chat);
  }
  void tabMenu(const base::Uuid& id, const QPoint& at) {
    const auto* current = model.workspace();
    if (!current) return;
    const auto holder = current->id;
    showTabMenu(model,
                {.surface = id,
                 .workspace = holder,
                 .profile = profile(),
                 .state = services.tabActivity ? services.tabActivity(id, holder) : ActivityState::idle},
                {.onSelect = [this] { setPane(RailPane::chat); },
                 .onClose = [this](const base::Uuid& tab) { closeTab(tab); },
                 .report = services.report,
                 .cancelNativeTurns = services.cancelNativeTurns},
                at, &self);
  }
  void createWorkspace() {
    const auto cwd = services.newWorkspaceCwd ? services.newWorkspaceCwd() : model.surfaceCwd(model.selectedSurface());
    if (model.createWorkspace(cwd, profile())) setPane(RailPane::chat);
  }
  void runMenuItem(WorkspaceMenuItem item, const Workspace& w, const OrganizationProfile& captured) {
    switch (item) {
      case WorkspaceMenuItem::newConversation:
        if (services.newConversation) services.newConversation(w);
        break;
      case WorkspaceMenuItem::newWorkspace:
        AppCommand::of(AppCommand::Kind::newWorkspace).post();
        break;
      case WorkspaceMenuItem::newSupervisor:
        model.select(w);
        AppCommand::of(AppCommand::Kind::newSupervisor).post();
        break;
      case WorkspaceMenuItem::stopActiveSessions:
        model.stopActiveSessions(w, services.cancelNativeTurns, [this](const std::string& s) { report(s); });
        break;
      case WorkspaceMenuItem::reapIdleHelpers:
        model.reapIdleHelpersInWorkspace(w.id, [this](const std::string& s) { report(s); });
        break;
      case WorkspaceMenuItem::openMonitor:
        model.select(w);
        setPane(RailPane::monitor);
        break;
      case WorkspaceMenuItem::rename:
        pick(WorkspaceAction::rename, w, captured);
        break;
      case WorkspaceMenuItem::close:
        pick(WorkspaceAction::close, w, captured);
        break;
      case WorkspaceMenuItem::divider:
        break;
    }
  }
  void appCommand(const AppCommand& command) {
    const bool close = command.kind == AppCommand::Kind::closeWorkspace;
    if (!close && command.kind != AppCommand::Kind::renameWorkspace) return;
    const auto* current = model.workspace();
    if (!current) return;
    const auto active = profile();
    if (model.canManageWorkspace(current->id, active))
      openSheet({close ? WorkspaceAction::close : WorkspaceAction::rename, *current, active});
  }
};

SidebarTabRow::SidebarTabRow(WorkspaceRail::Impl& rail, const base::Uuid& id, QWidget* parent)
    : QWidget(parent),
      rail_(rail),
      id_(id),
      stop_(new GlyphButton(Glyph::stop, 16, this)),
      close_(new GlyphButton(Glyph::close, 16, this)) {
  setAttribute(Qt::WA_Hover);
  setMinimumHeight(25);
  stop_->setToolTip("Stop session");
  close_->setToolTip("Close tab (Ctrl+W)");
  QObject::connect(stop_, &QAbstractButton::clicked, this, [this] {
    rail_.model.stopSession(id_, rail_.services.cancelNativeTurns, false, [this](const std::string& s) { rail_.report(s); });
  });
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] { rail_.closeTab(id_); });
}

void SidebarTabRow::apply(const chrome::SidebarTabEntry& entry) {
  entry_ = entry;
  setAccessibleName(QString::fromStdString(entry.title));
  setToolTip(QString::fromStdString(entry.title));
  stop_->setAccessibleName(QString::fromStdString("Stop " + entry.title));
  close_->setAccessibleName(QString::fromStdString("Close " + entry.title));
  stop_->setVisible(entry.showsStop(hovering_));
  close_->setVisible(entry.showsClose(hovering_));
  close_->setGlyphOpacity(0.7);
  // Up to two lines of title: the row grows to fit them.
  QFontMetricsF metrics(chromePalette().font(12, entry.selected ? QFont::Medium : QFont::Normal));
  const double w = std::max(20.0, textRect().width());
  const int lines = metrics.horizontalAdvance(QString::fromStdString(entry.title)) > w ? 2 : 1;
  setFixedHeight(std::max(25, static_cast<int>(std::ceil(lines * metrics.lineSpacing())) + 6));
  close_->move(width() - 6 - 16, (height() - 16) / 2);
  stop_->move(width() - 6 - 16 - 18, (height() - 16) / 2);
  update();
}

void SidebarTabRow::paintEvent(QPaintEvent*) {
  const auto palette = chromePalette();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF back = QRectF(rect()).adjusted(12, 0, 0, 0);
  if (entry_.selected || hovering_) {
    QColor fill = palette.color(Ink::selection);
    fill.setAlphaF(entry_.selected ? 0.6f : 0.3f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(back, 6, 6);
  }
  const QColor ink = entry_.selected ? palette.color(Ink::panelTitle) : palette.color(Ink::detail);
  const QRectF mark(12 + 6 - 1.5, height() / 2.0 - 8.5, 17, 17);
  paintActivityMark(p, mark, entry_.state, 0, palette);
  paintTabMark(p, mark, entry_.mark, ink, palette);
  QFont font = palette.font(12, entry_.selected ? QFont::Medium : QFont::Normal);
  p.setFont(font);
  p.setPen(ink);
  QString title = QString::fromStdString(entry_.title).replace('\n', ' ');
  // Two lines at most, the second cut at its end.
  QTextLayout layout(title, font);
  layout.beginLayout();
  QStringList lines;
  const QRectF text = textRect();
  for (int i = 0; i < 2; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(text.width());
    lines << title.mid(line.textStart(), i == 1 ? -1 : line.textLength());
  }
  layout.endLayout();
  QFontMetricsF metrics(font);
  double y = text.top() + (text.height() - lines.size() * metrics.lineSpacing()) / 2;
  for (int i = 0; i < lines.size(); ++i) {
    const QString shown = i == 1 ? metrics.elidedText(lines[i].trimmed(), Qt::ElideRight, text.width()) : lines[i];
    p.drawText(QRectF(text.left(), y, text.width(), metrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, shown);
    y += metrics.lineSpacing();
  }
}

void SidebarTabRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) rail_.selectTab(id_);
}

void SidebarTabRow::contextMenuEvent(QContextMenuEvent* e) { rail_.tabMenu(id_, e->globalPos()); }

WorkspaceRowWidget::WorkspaceRowWidget(WorkspaceRail::Impl& rail, const base::Uuid& id, QWidget* parent)
    : QWidget(parent),
      rail_(rail),
      id_(id),
      plus_(new GlyphButton(Glyph::plus, 22, this)),
      actions_(new GlyphButton(Glyph::ellipsis, 22, this)) {
  setFixedHeight(27);
  setAttribute(Qt::WA_Hover);
  plus_->setObjectName("workspace.addSurface." + QString::fromStdString(id.str_upper()));
  actions_->setObjectName("workspace.actions." + QString::fromStdString(id.str_upper()));
  actions_->setToolTip("Workspace actions");
  QObject::connect(plus_, &QAbstractButton::clicked, this, [this] {
    if (rail_.services.newConversation) rail_.services.newConversation(row_.workspace);
  });
  QObject::connect(actions_, &QAbstractButton::clicked, this, [this] {
    QMenu menu(this);
    const auto captured = rail_.profile();
    const auto workspace = row_.workspace;
    for (auto action : {WorkspaceAction::rename, WorkspaceAction::close}) {
      auto* item = menu.addAction(QString::fromStdString(chrome::actionLabel(action)) + QString::fromUtf8("\u2026"));
      QObject::connect(item, &QAction::triggered, this,
                       [this, action, workspace, captured] { rail_.pick(action, workspace, captured); });
    }
    menu.exec(actions_->mapToGlobal(QPoint(0, actions_->height())));
  });
}

void WorkspaceRowWidget::apply(const chrome::WorkspaceRowState& row) {
  row_ = row;
  setToolTip(QString::fromStdString(row.help));
  setAccessibleName(QString::fromStdString(row.workspace.title));
  plus_->setToolTip(QString::fromStdString(row.plusHelp));
  plus_->setAccessibleName(QString::fromStdString(row.plusHelp));
  actions_->setAccessibleName(QString::fromStdString(row.actionsAccessibleName));
  plus_->setVisible(row.showPlus);
  actions_->setVisible(row.showActions);
  const int right = width() - (row.showActions ? 3 : 0);
  if (row.showActions) actions_->setGeometry(right - 22, 1, 22, 24);
  plus_->setGeometry((row.showActions ? right - 24 : right - 3) - 22, 1, 22, 24);
  update();
}

void WorkspaceRowWidget::paintEvent(QPaintEvent*) {
  const auto palette = chromePalette();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (row_.selected || row_.hovered) {
    QColor fill = palette.color(Ink::selection);
    if (!row_.selected) fill.setAlphaF(0.35f);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  double x = 7;
  if (row_.pulsing) {
    // The breathing dot: its halo grows and fades with the shared pulse.
    QColor accent = palette.color(Ink::accent);
    const double breath = 0.5 + 0.5 * std::sin(phase_ * 2 * M_PI);
    QColor halo = accent;
    halo.setAlphaF(static_cast<float>(0.35 * (1 - breath)));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(QPointF(x + 3, height() / 2.0), 3 + 2.5 * breath, 3 + 2.5 * breath);
    p.setBrush(accent);
    p.drawEllipse(QPointF(x + 3, height() / 2.0), 3, 3);
    x += 11;
  }
  p.setPen(row_.selected ? palette.color(Ink::panelTitle) : palette.color(Ink::detail));
  p.setFont(palette.font(12.5, row_.selected ? QFont::Medium : QFont::Normal));
  int trailing = row_.hovered ? (row_.showActions ? 50 : 27) : 7;
  if (row_.meter) trailing += 30;
  QString title = QString::fromStdString(row_.workspace.title).replace('\n', ' ');
  const QRectF textRect(x, 0, width() - x - trailing, height());
  p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetricsF(p.font()).elidedText(title, Qt::ElideRight, textRect.width()));
  if (row_.meter) {
    const auto& figures = rail_.model.telemetry().workspaces;
    auto it = figures.find(id_);
    const double cpu = it == figures.end() ? 0 : std::clamp(it->second.cpuPercent / 100.0, 0.0, 1.0);
    const QRectF meter(width() - 7 - 26, height() / 2.0 - 3, 26, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(palette.color(Ink::raised));
    p.drawRoundedRect(meter, 3, 3);
    p.setBrush(palette.color(Ink::accent));
    p.drawRoundedRect(QRectF(meter.left(), meter.top(), std::max(3.0, meter.width() * cpu), 6), 3, 3);
  }
}

void WorkspaceRowWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  rail_.model.select(row_.workspace);
  rail_.setPane(RailPane::chat);
}

void WorkspaceRowWidget::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  const auto captured = rail_.profile();
  const auto workspace = row_.workspace;
  for (const auto& entry : chrome::workspaceContextMenu(rail_.model, row_, rail_.working(workspace))) {
    if (entry.item == WorkspaceMenuItem::divider) {
      menu.addSeparator();
      continue;
    }
    auto* action = menu.addAction(QString::fromStdString(entry.title));
    QObject::connect(action, &QAction::triggered, this,
                     [this, item = entry.item, workspace, captured] { rail_.runMenuItem(item, workspace, captured); });
  }
  menu.exec(e->globalPos());
}

void WorkspaceRowWidget::enterEvent(QEnterEvent*) {
  rail_.hover.enter(id_);
  rail_.hoverChanged();
}

void WorkspaceRowWidget::leaveEvent(QEvent*) {
  rail_.hover.leave(id_);
  rail_.hoverChanged();
}

void WorkspaceRail::Impl::rebuild() {
  const auto active = profile();
  auto states = chrome::buildWorkspaceRows(
      model, {.profile = active, .hovered = hover.hovered(), .conversationBusy = conversationBusy, .showMeters = showMeters},
      [this](const Workspace& w) { return working(w); });
  std::map<base::Uuid, WorkspaceRowWidget*> kept;
  for (const auto& row : states) {
    auto it = rows.find(row.workspace.id);
    auto* widget = it == rows.end() ? new WorkspaceRowWidget(*this, row.workspace.id, list) : it->second;
    if (it != rows.end()) rows.erase(it);
    kept[row.workspace.id] = widget;
  }
  for (auto& [id, widget] : rows) widget->deleteLater();
  rows = std::move(kept);
  while (listLayout->count() > 0) delete listLayout->takeAt(0);
  // Tabs in the sidebar: the selected workspace's tabs as rows under it.
  std::vector<chrome::SidebarTabEntry> tabs;
  const auto* current = model.workspace();
  if (tabsInRail() && current)
    tabs = chrome::buildSidebarTabs(model, *current,
                                    {.conversationBusy = conversationBusy, .profileAgentDir = active.agentDir},
                                    {.activity = services.tabActivity, .boundAgents = &boundAgents});
  std::map<base::Uuid, SidebarTabRow*> keptTabs;
  for (const auto& tab : tabs) {
    auto it = tabRows.find(tab.id);
    auto* widget = it == tabRows.end() ? new SidebarTabRow(*this, tab.id, list) : it->second;
    if (it != tabRows.end()) tabRows.erase(it);
    keptTabs[tab.id] = widget;
  }
  for (auto& [id, widget] : tabRows) widget->deleteLater();
  tabRows = std::move(keptTabs);
  bool anyPulse = false;
  for (const auto& row : states) {
    auto* widget = rows.at(row.workspace.id);
    listLayout->addWidget(widget);
    widget->show();
    widget->resize(list->width(), widget->height());
    widget->apply(row);
    anyPulse = anyPulse || row.pulsing;
    if (current && row.workspace.id == current->id)
      for (const auto& tab : tabs) {
        auto* tabRow = tabRows.at(tab.id);
        listLayout->addWidget(tabRow);
        tabRow->show();
        tabRow->apply(tab);
      }
  }
  listLayout->addStretch(1);
  if (anyPulse && !pulse.isActive()) pulse.start();
  if (!anyPulse) pulse.stop();
  empty->setVisible(chrome::showsEmptyState(
      model, {.conversationHasEntries = hasEntries, .conversationBusy = conversationBusy,
              .zuziSynced = model.isZUziSynced(active)}));
  loading->setVisible(chrome::showsLoadingDot(model));
  placeOverlays();
  monitor->setShown(shownPane == RailPane::monitor);
  guide->setShown(shownPane == RailPane::guide);
  guide->setDot(incompleteSetup >= 1);
  guide->setToolTip(QString::fromStdString(chrome::guideHelpText(incompleteSetup)));
  guide->setAccessibleName(QString::fromStdString(chrome::guideAccessibleName(incompleteSetup)));
  scrollToSelection();
}

void WorkspaceRail::Impl::scrollToSelection() {
  // Only with tabs in the sidebar: the selected workspace's row goes to the middle.
  const auto selected = model.selected();
  if (selected == scrolledFor) return;
  scrolledFor = selected;
  if (!tabsInRail() || !selected) return;
  auto it = rows.find(*selected);
  if (it == rows.end()) return;
  list->layout()->activate();
  scroll->ensureWidgetVisible(it->second, 0, scroll->viewport()->height() / 2);
}

WorkspaceRail::WorkspaceRail(WorkspaceModel& model, WorkspaceRailServices services, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(*this, model, std::move(services))) {
  auto& d = *impl_;
  const auto palette = chromePalette();
  setAutoFillBackground(true);
  QPalette p = this->palette();
  p.setColor(QPalette::Window, palette.color(Ink::raised));
  setPalette(p);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 0, 9, 0);  // 1 more for the trailing hairline
  column->setSpacing(0);

  auto* header = new QWidget(this);
  header->setFixedHeight(32);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(7, 0, 7, 0);
  headerRow->setSpacing(6);
  auto* title = new QLabel("Workspaces", header);
  title->setFont(palette.font(11, QFont::Medium));
  QPalette tp = title->palette();
  QColor placeholder = palette.color(Ink::placeholder);
  placeholder.setAlphaF(0.8f);
  tp.setColor(QPalette::WindowText, placeholder);
  title->setPalette(tp);
  headerRow->addWidget(title);
  headerRow->addStretch(1);
  d.add = new GlyphButton(Glyph::plus, 22, header);
  d.add->setToolTip("New Workspace");
  d.add->setAccessibleName("New Workspace");
  connect(d.add, &QAbstractButton::clicked, this, [this] { impl_->createWorkspace(); });
  headerRow->addWidget(d.add);
  column->addWidget(header);

  d.scroll = new QScrollArea(this);
  d.scroll->setFrameShape(QFrame::NoFrame);
  d.scroll->setWidgetResizable(true);
  d.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  d.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  d.scroll->viewport()->setAutoFillBackground(false);
  d.list = new QWidget(d.scroll);
  d.list->setAutoFillBackground(false);
  d.listLayout = new QVBoxLayout(d.list);
  d.listLayout->setContentsMargins(0, 0, 0, 6);
  d.listLayout->setSpacing(2);
  d.scroll->setWidget(d.list);
  column->addWidget(d.scroll, 1);

  // The empty state and the loading dot lie over the list.
  d.empty = new QWidget(d.scroll->viewport());
  auto* emptyColumn = new QVBoxLayout(d.empty);
  emptyColumn->setContentsMargins(12, 0, 12, 0);
  emptyColumn->setSpacing(8);
  auto* emptyText = new QLabel("Projects and chats", d.empty);
  emptyText->setAlignment(Qt::AlignCenter);
  emptyText->setFont(palette.font(11.5));
  QPalette ep = emptyText->palette();
  ep.setColor(QPalette::WindowText, palette.color(Ink::placeholder));
  emptyText->setPalette(ep);
  emptyColumn->addWidget(emptyText);
  auto* sync = new QPushButton("Sync from IDE", d.empty);
  sync->setFont(palette.font(11));
  auto* syncMenu = new QMenu(sync);
  syncMenu->addAction("More\u2026", this, [] { shell::NotificationCenter::shared().post(shell::names::kOpenSyncSettings); });
  sync->setMenu(syncMenu);
  emptyColumn->addWidget(sync, 0, Qt::AlignHCenter);
  d.loading = new QLabel(d.scroll->viewport());
  d.loading->setAccessibleName("Loading workspaces");
  d.loading->setFixedSize(5, 5);
  d.loading->setStyleSheet(QString("background: %1; border-radius: 2px;").arg(palette.color(Ink::placeholder).name()));

  new ResizeWatcher(d.scroll->viewport(), [this] { impl_->placeOverlays(); });

  d.monitor = new FootRow("Monitor", [this] { impl_->setPane(RailPane::monitor); }, this);
  d.monitor->setToolTip(chrome::kMonitorHelp);
  column->addWidget(d.monitor);
  d.guide = new FootRow("Guide", [this] {
    if (impl_->services.openGuide) impl_->services.openGuide();
  }, this);
  column->addWidget(d.guide);
  column->addSpacing(3);

  d.pulse.setInterval(50);
  connect(&d.pulse, &QTimer::timeout, this, [this] {
    auto& s = *impl_;
    s.phase = std::fmod(s.phase + 0.025, 1.0);
    for (auto& [id, row] : s.rows)
      if (row->state().pulsing) row->setPulse(s.phase);
  });
  d.modelChanged = model.onChanged([this](Field f) {
    using F = Field;
    if (f == F::workspaces || f == F::selected || f == F::telemetry || f == F::loading || f == F::visibleProfile ||
        f == F::discoveredWorkspaces || f == F::selectedSurface || f == F::executorBindingsRevision)
      impl_->rebuild();
  });
  if (d.services.defaults)
    d.defaultsChanged = d.services.defaults->onChanged([this](const std::string& key) {
      if (key == chrome::kTabPlacementKey) {
        impl_->scrolledFor.reset();
        impl_->rebuild();
      }
    });
  d.commands = shell::NotificationCenter::shared().observe(shell::names::kAppCommand,
                                                            [this](const shell::Notification& n) {
                                                              if (n.command) impl_->appCommand(*n.command);
                                                            });
  d.rebuild();
}

WorkspaceRail::~WorkspaceRail() {
  if (impl_->sheet) impl_->sheet->close();
}

void WorkspaceRail::setConversationState(bool busy, bool hasEntries) {
  impl_->conversationBusy = busy;
  impl_->hasEntries = hasEntries;
  impl_->rebuild();
}
void WorkspaceRail::setShowMeters(bool on) {
  impl_->showMeters = on;
  impl_->rebuild();
}
void WorkspaceRail::setShownPane(RailPane pane) {
  impl_->shownPane = pane;
  impl_->rebuild();
}
void WorkspaceRail::setIncompleteSetupCount(int count) {
  impl_->incompleteSetup = count;
  impl_->rebuild();
}
void WorkspaceRail::profileChanged() {
  impl_->hover = {};
  if (impl_->sheet) impl_->sheet->close();
  impl_->rebuild();
}
void WorkspaceRail::rebuild() { impl_->rebuild(); }

void WorkspaceRail::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  impl_->placeOverlays();
}

void WorkspaceRail::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(width() - 1, 0, 1, height()), chromePalette().color(Ink::hairline));
}

QWidget* WorkspaceRail::row(const base::Uuid& workspace) const {
  auto it = impl_->rows.find(workspace);
  return it == impl_->rows.end() ? nullptr : it->second;
}
QWidget* WorkspaceRail::tabRow(const base::Uuid& surface) const {
  auto it = impl_->tabRows.find(surface);
  return it == impl_->tabRows.end() ? nullptr : it->second;
}
QWidget* WorkspaceRail::newWorkspaceButton() const { return impl_->add; }
QWidget* WorkspaceRail::monitorRow() const { return impl_->monitor; }
QWidget* WorkspaceRail::guideRow() const { return impl_->guide; }
QWidget* WorkspaceRail::emptyState() const { return impl_->empty; }
QWidget* WorkspaceRail::loadingDot() const { return impl_->loading; }
QDialog* WorkspaceRail::actionSheet() const { return impl_->sheet.data(); }

bool WorkspaceRail::pickAction(chrome::WorkspaceAction action, const base::Uuid& workspace) {
  for (const auto& w : impl_->model.workspaces())
    if (w.id == workspace) return impl_->pick(action, w, impl_->profile());
  return false;
}

}  // namespace velinto::workspace::views
