#include "app/workspace/views/top_bar.hpp"

#include "app/shell/app_command.hpp"
#include "app/workspace/chrome/top_bar_state.hpp"
#include "app/workspace/views/marks.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>

namespace velinto::workspace::views {

using qt::Ink;

namespace {

// The brand: the app's mark and, when there is room, the wordmark; a click goes home.
class BrandButton : public QAbstractButton {
 public:
  explicit BrandButton(QWidget* parent) : QAbstractButton(parent) {
    setToolTip("Velinto home");
    setAccessibleName("Velinto home");
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
  }
  void setWordmark(bool on) {
    wordmark_ = on;
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    if (!wordmark_) return {17, 30};
    QFont f = font();
    return {17 + 7 + QFontMetrics(wordmarkFont()).horizontalAdvance(QString::fromStdString(chrome::wordmark())) + 4, 30};
  }

 protected:
  QFont wordmarkFont() const {
    QFont f = chromePalette().font(10.5, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 2.2);
    return f;
  }
  void paintEvent(QPaintEvent*) override {
    const auto palette = chromePalette();
    QPainter p(this);
    paintVelintoGlyph(p, QRectF(0, (height() - 14.5) / 2, 17, 14.5), palette.dark);
    if (!wordmark_) return;
    QColor ink = palette.color(Ink::panelTitle);
    ink.setAlphaF(underMouse() ? 0.68f : 0.42f);
    p.setPen(ink);
    p.setFont(wordmarkFont());
    p.drawText(QRectF(24, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft,
               QString::fromStdString(chrome::wordmark()));
  }
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  bool wordmark_ = true;
};

}  // namespace

struct TopBar::Impl {
  WorkspaceModel& model;
  TopBarActions actions;
  chrome::TopBarLayout layout;
  QWidget* leading = nullptr;
  QHBoxLayout* leadingRow = nullptr;
  BrandButton* brand = nullptr;
  GlyphButton* sidebar = nullptr;
  TabStrip* strip = nullptr;
  QHBoxLayout* trailingRow = nullptr;
  AccountControl* account = nullptr;
  GlyphButton* refresh = nullptr;
  GlyphButton* search = nullptr;
  GlyphButton* settings = nullptr;
  GlyphButton* inspector = nullptr;
  SearchPopover* popover = nullptr;
  base::Subscription commands;
  Impl(WorkspaceModel& m, TopBarActions a) : model(m), actions(std::move(a)) {}
};

TopBar::TopBar(WorkspaceModel& model, settings::DefaultsStore& defaults, TopBarActions actions, QWidget* parent)
    : QWidget(parent), impl_(std::make_unique<Impl>(model, std::move(actions))) {
  auto& d = *impl_;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  d.leading = new QWidget(this);
  d.leading->setObjectName("leadingSection");
  d.leadingRow = new QHBoxLayout(d.leading);
  d.leadingRow->setSpacing(0);
  d.brand = new BrandButton(d.leading);
  connect(d.brand, &QAbstractButton::clicked, this, [this] {
    impl_->model.selectHome();
    if (impl_->actions.showConversation) impl_->actions.showConversation();
  });
  d.sidebar = new GlyphButton(Glyph::sidebar, 30, d.leading);
  connect(d.sidebar, &QAbstractButton::clicked, this, [this] {
    if (impl_->actions.toggleRail) impl_->actions.toggleRail();
  });
  row->addWidget(d.leading);

  auto tabs = d.actions.tabs;
  auto onSelect = tabs.onSelect;
  tabs.onSelect = [this, onSelect] {
    if (onSelect) onSelect();
    if (impl_->actions.showConversation) impl_->actions.showConversation();
  };
  d.strip = new TabStrip(model, defaults, tabs, this);
  row->addWidget(d.strip, 1);

  auto* trailing = new QWidget(this);
  d.trailingRow = new QHBoxLayout(trailing);
  auto button = [&](Glyph glyph, const char* help, const char* label, std::function<void()> action) {
    auto* b = new GlyphButton(glyph, 30, trailing);
    b->setToolTip(help);
    b->setAccessibleName(label);
    connect(b, &QAbstractButton::clicked, this, std::move(action));
    d.trailingRow->addWidget(b);
    return b;
  };
  d.account = new AccountControl(d.actions.account, trailing);
  // Until the window hands in the account state: the sign-in button with the profile's name.
  d.account->setInputs({.profileName = model.visibleProfile() ? model.visibleProfile()->name : std::string()});
  d.trailingRow->addWidget(d.account);
  d.refresh = button(Glyph::refresh, chrome::kRefreshHelp, chrome::kRefreshLabel, [this] {
    if (impl_->actions.reload) impl_->actions.reload();
  });
  d.search = button(Glyph::search, chrome::kSearchHelp, "Search", [this] { toggleSearch(); });
  d.settings = button(Glyph::gear, chrome::kSettingsHelp, "Settings", [this] {
    if (impl_->actions.toggleSettings) impl_->actions.toggleSettings();
  });
  d.trailingRow->addSpacing(4);
  d.inspector = button(Glyph::inspector, "Show sidebar", "Show sidebar", [this] {
    if (impl_->actions.toggleInspector) impl_->actions.toggleInspector();
  });
  row->addWidget(trailing);

  auto search = d.actions.search;
  auto show = search.showConversation;
  search.showConversation = [this, show] {
    if (show) show();
    else if (impl_->actions.showConversation) impl_->actions.showConversation();
  };
  d.popover = new SearchPopover(model, search, this);
  // Ctrl+K; while a terminal has the keyboard it keeps Ctrl+K, and Ctrl+Shift+K searches.
  for (const char* keys : {"Ctrl+K", "Ctrl+Shift+K"}) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { toggleSearch(); });
  }
  d.commands = shell::NotificationCenter::shared().observe(shell::names::kAppCommand, [this](const shell::Notification& n) {
    if (n.command && n.command->kind == shell::AppCommand::Kind::search && !impl_->popover->isVisible()) toggleSearch();
  });
  setLayoutInputs(1200, false);
}

TopBar::~TopBar() = default;

void TopBar::setLayoutInputs(double width, bool railHidden) {
  auto& d = *impl_;
  d.layout = chrome::topBarLayout(width, railHidden);
  setFixedHeight(static_cast<int>(d.layout.height));
  d.leading->setFixedWidth(static_cast<int>(std::round(d.layout.leadingWidth)));
  d.leadingRow->setContentsMargins(0, 0, d.layout.compact ? 4 : 6, 0);
  while (d.leadingRow->count() > 0) delete d.leadingRow->takeAt(0);
  d.leadingRow->addStretch(static_cast<int>(d.layout.clearance));
  d.leadingRow->addSpacing(0);
  d.leadingRow->addWidget(d.brand);
  d.leadingRow->addStretch(1);
  d.leadingRow->addWidget(d.sidebar);
  d.brand->setWordmark(d.layout.wordmark);
  d.sidebar->setVisible(d.layout.sidebarToggle);
  const std::string help = chrome::sidebarToggleHelp(d.layout.compact);
  d.sidebar->setToolTip(QString::fromStdString(help));
  d.sidebar->setAccessibleName(d.layout.compact ? "Show sidebar" : "Hide sidebar");
  d.trailingRow->setSpacing(static_cast<int>(d.layout.trailingSpacing));
  d.trailingRow->setContentsMargins(6, 0, static_cast<int>(d.layout.trailingInset), 0);
  auto inputs = chrome::TabStripInputs{.width = width, .railHidden = railHidden};
  inputs.profileAgentDir = d.model.visibleProfile() ? d.model.visibleProfile()->agentDir : std::nullopt;
  d.strip->setInputs(inputs);
  update();
}

void TopBar::setStates(bool busy, bool settingsShown, bool inspectorShown) {
  auto& d = *impl_;
  d.refresh->setGlyphOpacity(busy ? 0.48 : 1.0);
  d.refresh->setAttribute(Qt::WA_TransparentForMouseEvents, false);  // still clickable while busy
  d.settings->setHighlighted(settingsShown);
  const auto text = QString::fromStdString(chrome::inspectorToggleText(inspectorShown));
  d.inspector->setToolTip(text);
  d.inspector->setAccessibleName(text);
}

void TopBar::toggleSearch() {
  auto& d = *impl_;
  if (d.popover->isVisible()) {
    d.popover->close();
    return;
  }
  const QPoint below = d.search->mapToGlobal(QPoint(d.search->width() / 2 - 210, d.search->height() + 4));
  d.popover->popup(below);
}

TabStrip* TopBar::tabStrip() const { return impl_->strip; }
AccountControl* TopBar::accountControl() const { return impl_->account; }
SearchPopover* TopBar::searchPopover() const { return impl_->popover; }
QWidget* TopBar::leadingSection() const { return impl_->leading; }
QAbstractButton* TopBar::sidebarToggle() const { return impl_->sidebar; }
QAbstractButton* TopBar::searchButton() const { return impl_->search; }
QAbstractButton* TopBar::settingsButton() const { return impl_->settings; }
QAbstractButton* TopBar::refreshButton() const { return impl_->refresh; }
QAbstractButton* TopBar::inspectorToggle() const { return impl_->inspector; }

void TopBar::paintEvent(QPaintEvent*) {
  const auto palette = chromePalette();
  QPainter p(this);
  // The bar in the raised ink, so the selected tab (the main ink) stands out of it.
  p.fillRect(rect(), palette.color(Ink::raised));
  const QRect leading = impl_->leading->geometry();
  if (impl_->layout.leadingHairline) p.fillRect(QRect(leading.right(), 0, 1, height()), palette.color(Ink::hairline));
  p.fillRect(QRect(0, height() - 1, width(), 1), palette.color(Ink::hairline));
}

}  // namespace velinto::workspace::views
