#include "workspace_window.hpp"

#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/terminal/views/terminal_surface.hpp"
#include "app/window/views/conversation_pane.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace velinto::window::views {

namespace kit = velinto::qt::kit;
using terminal::views::TerminalSurface;

namespace {

// The widest conversation measure until the agent settings carry one.
constexpr double kDefaultConversationWidth = 900;

void tint(QWidget* w, kit::Role background) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, kit::color(background));
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, kit::color(kit::Role::secondaryText));
  label->setPalette(p);
  label->setWordWrap(true);
  return label;
}

QString paneTitle(CenterPane pane) {
  switch (pane) {
    case CenterPane::settings: return "Settings";
    case CenterPane::monitor: return "Monitor";
    case CenterPane::skills: return "Skills";
    case CenterPane::editor: return "Editor";
    case CenterPane::diff: return "Changes";
    case CenterPane::document: return "Document";
    case CenterPane::video: return "Video";
    case CenterPane::team: return "Team";
    case CenterPane::guide: return "Feature guide";
    case CenterPane::board: return "Work board";
    case CenterPane::chat: break;
  }
  return "Conversation";
}

}  // namespace

WorkspaceWindow::WorkspaceWindow(workspace::WorkspaceModel& model, WindowState& state, WorkspaceWindowActions actions,
                                 QWidget* parent)
    : QWidget(parent), model_(model), state_(state), actions_(std::move(actions)) {
  main_ = velinto::qt::makeQtMainExecutor();
  timers_ = conversation::makeMainTimers(*main_);
  conversationModel_ = std::make_unique<conversation::ConversationModel>(*main_, *timers_);
  workLanes_ = std::make_unique<control::WorkLanes>(*main_);
  WindowLifeCycleHooks hooks;
  hooks.bindConversation = [this](const base::CancelToken&) { bindConversation(); };
  hooks.controlPass = [this](bool, std::function<void()> done) { refreshWorkLanes(std::move(done)); };
  hooks.refreshTelemetry = [this](std::optional<int> pid, base::CancelToken cancel, std::function<void()> done) {
    model_.refreshTelemetry(pid, std::move(cancel), std::move(done));
  };
  hooks.appIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  lifeCycle_ = std::make_unique<WindowLifeCycle>(state_, *timers_, std::move(hooks));
  tint(this, kit::Role::windowBackground);
  topBar_ = makeTopBar();

  rail_ = new QWidget(this);
  tint(rail_, kit::Role::panelBackground);
  auto* railLayout = new QVBoxLayout(rail_);
  railLayout->setContentsMargins(10, 10, 10, 10);
  auto* railHeader = new QHBoxLayout;
  auto* railTitle = new QLabel("Workspaces", rail_);
  railTitle->setFont(kit::uiFont(11));
  railHeader->addWidget(railTitle);
  railHeader->addStretch();
  auto* add = new QToolButton(rail_);
  add->setText("+");
  add->setToolTip("New terminal");
  connect(add, &QToolButton::clicked, this, [this] {
    if (actions_.newTerminal) actions_.newTerminal();
  });
  railHeader->addWidget(add);
  railLayout->addLayout(railHeader);
  auto* scroll = new QScrollArea(rail_);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget(scroll);
  tint(list, kit::Role::panelBackground);
  railList_ = new QVBoxLayout(list);
  railList_->setContentsMargins(0, 0, 0, 0);
  railList_->setSpacing(2);
  scroll->setWidget(list);
  railLayout->addWidget(scroll, 1);

  centre_ = new QWidget(this);
  auto* centreLayout = new QVBoxLayout(centre_);
  centreLayout->setContentsMargins(0, 0, 0, 0);
  centreLayout->setSpacing(0);
  themeBanner_ = makeBanner(themeBannerText_, "Open theme settings", [this] { state_.setPane(CenterPane::settings); });
  settingsBanner_ = makeBanner(settingsBannerText_, "Open settings", [this] { state_.setPane(CenterPane::settings); });
  errorBanner_ = makeBanner(errorBannerText_, "Dismiss", [this] { model_.setError(std::nullopt); });
  // The top banners, in their order: zuzi (offer, problem or outcome), then a failed notification.
  zuziPrompt_ = makeBanner(zuziPromptText_, "Sync", [this] {
    if (zuziActions_) zuziActions_->onSync();
  });
  doNotShowAgain_ = new QCheckBox("Do not show again", zuziPrompt_);
  connect(doNotShowAgain_, &QCheckBox::toggled, this, [this](bool on) { state_.setZUziPromptDoNotShowAgain(on); });
  auto* promptRow = static_cast<QHBoxLayout*>(zuziPrompt_->layout());
  promptRow->insertWidget(1, doNotShowAgain_);
  addBannerButton(zuziPrompt_, "Skip", [this] {
    if (zuziActions_) zuziActions_->onSkip();
  });
  zuziError_ = makeBanner(zuziErrorText_, "Retry", [this] {
    if (zuziActions_) zuziActions_->onRetry();
  });
  addBannerButton(zuziError_, "Dismiss", [this] { model_.setZUziSyncProblem(std::nullopt); });
  zuziNotice_ = makeBanner(zuziNoticeText_, "Dismiss", [this] { model_.setZUziSyncNotice(std::nullopt); });
  notificationBanner_ = makeBanner(notificationText_, "Dismiss", [this] { state_.setNotificationError(std::nullopt); });
  // The theme and settings problems sit above the top bar, across the window (relayout).
  for (QWidget* banner : {errorBanner_, zuziPrompt_, zuziError_, zuziNotice_, notificationBanner_})
    centreLayout->addWidget(banner);
  layers_ = new QStackedWidget(centre_);
  conversation_ = makeConversationColumn();
  terminals_ = new QStackedWidget(layers_);
  board_ = makePlaceholderPane("Work board", "Goals, plan steps and todos of this workspace show here.", true);
  overlay_ = makePlaceholderPane("", "This pane is not part of this build of Velinto yet.", true);
  overlayTitle_ = overlay_->findChild<QLabel*>("paneTitle");
  for (QWidget* layer : {conversation_, static_cast<QWidget*>(terminals_), board_, overlay_}) layers_->addWidget(layer);
  centreLayout->addWidget(layers_, 1);

  inspector_ = makeInspector();

  modelChanged_ = model_.onChanged([this](workspace::Field f) {
    using F = workspace::Field;
    if (f == F::selectedSurface) {
      // The app's tabs are terminals or terminal agents: a selected tab shows its terminal.
      const auto& id = model_.selectedSurface();
      state_.setUserWantsTerminal(id && model_.host().hasChild(id->str_upper()));
      state_.setPane(CenterPane::chat);
    }
    if (f == F::workspaces || f == F::selected || f == F::selectedSurface) rebuildRail();
    if (f == F::workspaces || f == F::selected || f == F::selectedSurface || f == F::loading || f == F::error ||
        f == F::zuziSyncNotice || f == F::zuziSyncProblem || f == F::zuziSyncOffer || f == F::syncedProfiles)
      refresh();
  });
  stateChanged_ = state_.onChanged([this] { refresh(); });
  hostChanged_ = model_.host().onChanged([this] {
    // Views of tabs that went away go with them.
    for (auto it = terminalViews_.begin(); it != terminalViews_.end();) {
      if (model_.host().surface(it->first)) {
        ++it;
        continue;
      }
      terminals_->removeWidget(it->second);
      it->second->deleteLater();
      it = terminalViews_.erase(it);
    }
    model_.publishWorkspaces();
    rebuildRail();
    refresh();
  });
  hostOutput_ = model_.host().onOutput([this](const std::string& id) {
    if (auto* view = terminalFor(id)) view->outputArrived();
  });
  rebuildRail();
  refresh();
}

WorkspaceWindow::~WorkspaceWindow() {
  lifeCycle_->stop();
  if (binding_) binding_->cancel();
  // The pane draws the conversation model: it goes first.
  delete conversationPane_;
  conversationPane_ = nullptr;
}

void WorkspaceWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!lifeCycle_->started()) {
    lifeCycle_->start();
    refresh();
  }
}

SurfaceFacts WorkspaceWindow::surfaceFacts() const {
  SurfaceFacts f;
  f.surfaceKey = model_.surfaceKey(model_.selected(), model_.selectedSurface());
  if (const auto& id = model_.selectedSurface()) f.selectedSurface = id->str_upper();
  if (const auto* surface = model_.surface()) f.selectedSurfaceType = surface->type;
  f.readEpoch = state_.readEpoch();
  f.showsActiveProfile = activeProfile_ && model_.showsProfile(*activeProfile_);
  const auto& c = *conversationModel_;
  if (activeProfile_ && model_.selectedSurface())
    f.conversation.boundToSelected = c.isBound(*model_.selectedSurface(), *activeProfile_, 0);
  f.conversation.sessionId = c.sessionId();
  f.conversation.isNativeReady = c.isNativeReady();
  f.conversation.nativeModelChoiceRevision = c.nativeModelChoiceRevision();
  f.routingMode = state_.nativeRoutingMode();
  f.smartRoutingEnabled = state_.smartRoutingEnabled();
  f.nativeModelRefresh = lifeCycle_->nativeModelRefresh();
  f.pane = state_.pane();
  f.showingTerminal = showingTerminal();
  return f;
}

// Binds the conversation model to the selected tab: its native journal when the host
// keeps one, else the tab's conversation socket.
void WorkspaceWindow::bindConversation() {
  if (binding_) binding_->cancel();
  binding_ = std::make_shared<conversation::ModelTask>();
  conversation::ConversationModel::LoadRequest request;
  if (activeProfile_ && model_.showsProfile(*activeProfile_)) {
    request.workspace = model_.selected();
    request.surface = model_.selectedSurface();
  }
  if (activeProfile_) {
    request.profile = *activeProfile_;
    request.agentDir = activeProfile_->agentDir;
    request.briselBind = activeProfile_->briselBind;
  }
  if (request.surface) {
    const std::string id = request.surface->str_upper();
    if (const auto* owned = model_.host().surface(id)) {
      if (owned->agentDir) request.agentDir = owned->agentDir;
      if (owned->briselBind) request.briselBind = owned->briselBind;
      request.quenchetDir = owned->quenchetDir;
      if (auto runtime = model_.host().runtimeWorkspace(id))
        if (auto parsed = base::Uuid::parse(*runtime)) request.workspace = *parsed;
    }
    request.nativeSessionId = model_.host().nativeSessionId(id);
    request.nativeSessionFile = model_.host().nativeSessionFile(id);
  }
  if (!request.workspace || !request.surface) return;
  conversationModel_->load(std::move(request), binding_);
}

// The control loop's lane counts: each tab's native journal, when it has one.
void WorkspaceWindow::refreshWorkLanes(std::function<void()> done) {
  std::map<std::string, std::vector<control::WorkLanes::Source>> sources;
  for (const auto& ws : model_.workspaces()) {
    auto& list = sources[ws.id.str_upper()];
    for (const auto& surface : ws.surfaces()) {
      if (surface.type == "browser") continue;
      const std::string id = surface.id.str_upper();
      if (auto file = model_.host().nativeSessionFile(id)) list.push_back(control::WorkLanes::journal(id, *file));
    }
  }
  workLanes_->refresh(std::move(sources), std::move(done));
}

QWidget* WorkspaceWindow::makeTopBar() {
  auto* bar = new QWidget(this);
  tint(bar, kit::Role::panelBackground);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(10, 6, 10, 6);
  auto* railButton = new QPushButton("Workspaces", bar);
  railButton->setCheckable(true);
  connect(railButton, &QPushButton::clicked, this, [this] { state_.setRailHidden(!state_.railHidden()); });
  row->addWidget(railButton);
  title_ = new QLabel(bar);
  title_->setFont(kit::uiFont(11));
  title_->setTextFormat(Qt::PlainText);
  row->addWidget(title_, 1);
  busy_ = secondaryLabel("Loading…", bar);
  busy_->setWordWrap(false);
  row->addWidget(busy_);
  auto* conversation = new QPushButton("New conversation", bar);
  connect(conversation, &QPushButton::clicked, this, [this] {
    if (actions_.newConversation) actions_.newConversation();
  });
  row->addWidget(conversation);
  terminalButton_ = new QPushButton("Terminal", bar);
  terminalButton_->setCheckable(true);
  connect(terminalButton_, &QPushButton::clicked, this, [this] {
    // Only a tab with a live terminal can show it.
    bool wants = !state_.userWantsTerminal();
    const auto& id = model_.selectedSurface();
    if (wants && !(id && model_.host().hasChild(id->str_upper()))) wants = false;
    state_.setUserWantsTerminal(wants);
    state_.setPane(CenterPane::chat);
    refresh();
  });
  row->addWidget(terminalButton_);
  inspectorButton_ = new QPushButton("Inspector", bar);
  inspectorButton_->setCheckable(true);
  connect(inspectorButton_, &QPushButton::clicked, this, [this] {
    state_.setInspectorOverride(!inspectorVisible(width(), state_.inspectorOverride(), showingTerminal(), state_.pane()));
  });
  row->addWidget(inspectorButton_);
  return bar;
}

QWidget* WorkspaceWindow::makeBanner(QLabel*& text, const QString& button, std::function<void()> action) {
  auto* banner = new QWidget(this);
  tint(banner, kit::Role::panelBackground);
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(12, 6, 6, 6);
  row->setSpacing(8);
  text = new QLabel(banner);
  text->setFont(kit::uiFont(10));
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  row->addWidget(text, 1);
  auto* b = new QPushButton(button, banner);
  connect(b, &QPushButton::clicked, this, std::move(action));
  row->addWidget(b);
  banner->hide();
  return banner;
}

void WorkspaceWindow::addBannerButton(QWidget* banner, const QString& label, std::function<void()> action) {
  auto* b = new QPushButton(label, banner);
  connect(b, &QPushButton::clicked, this, std::move(action));
  banner->layout()->addWidget(b);
}

void WorkspaceWindow::setActiveProfile(settings::OrganizationProfile profile) {
  activeProfile_ = std::move(profile);
  // One profile for the window's life here, so its epoch never changes.
  zuziActions_ = std::make_unique<ZUziBannerActions>(model_, state_, [this] { return *activeProfile_; }, [] { return 0; });
  refresh();
}

QWidget* WorkspaceWindow::makeConversationColumn() {
  auto* column = new QWidget(this);
  auto* outer = new QHBoxLayout(column);
  outer->setContentsMargins(24, 16, 24, 16);
  conversationPane_ = new ConversationPane(*main_, *conversationModel_, qt::WorkspacePalette{.dark = true}, column);
  conversationPane_->setMaximumWidth(static_cast<int>(conversationMeasure(kDefaultConversationWidth)));
  // The column grows up to the conversation's measure and stays centred beyond it.
  outer->addStretch(1);
  outer->addWidget(conversationPane_, 100);
  outer->addStretch(1);
  return column;
}

QWidget* WorkspaceWindow::makePlaceholderPane(const QString& title, const QString& text, bool withBack) {
  auto* pane = new QWidget(this);
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(24, 16, 24, 16);
  auto* header = new QHBoxLayout;
  auto* heading = new QLabel(title, pane);
  heading->setObjectName("paneTitle");
  heading->setFont(kit::uiFont(14));
  header->addWidget(heading, 1);
  if (withBack) {
    auto* back = new QPushButton("Back to the conversation", pane);
    connect(back, &QPushButton::clicked, this, [this] { state_.setPane(CenterPane::chat); });
    header->addWidget(back);
  }
  layout->addLayout(header);
  layout->addStretch();
  auto* body = secondaryLabel(text, pane);
  body->setAlignment(Qt::AlignCenter);
  body->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  layout->addWidget(body);
  layout->addStretch(2);
  return pane;
}

QWidget* WorkspaceWindow::makeInspector() {
  auto* panel = new QWidget(this);
  tint(panel, kit::Role::panelBackground);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(8, 8, 8, 8);
  inspectorTabs_ = new QTabBar(panel);
  inspectorTabs_->addTab("Activity");
  inspectorTabs_->addTab("Codebase");
  inspectorTabs_->addTab("Git");
  inspectorTabs_->setExpanding(false);
  connect(inspectorTabs_, &QTabBar::currentChanged, this,
          [this](int i) { state_.setPanel(static_cast<InspectorTab>(std::clamp(i, 0, 2))); });
  layout->addWidget(inspectorTabs_);
  inspectorText_ = secondaryLabel("", panel);
  inspectorText_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  layout->addWidget(inspectorText_, 1);
  return panel;
}

void WorkspaceWindow::rebuildRail() {
  while (QLayoutItem* item = railList_->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  QWidget* list = railList_->parentWidget();
  for (const auto& ws : model_.workspaces()) {
    const bool selectedWorkspace = model_.selected() == ws.id;
    auto* heading = new QLabel(QString::fromStdString(ws.title.empty() ? "Workspace" : ws.title), list);
    QFont font = kit::uiFont(10);
    font.setBold(selectedWorkspace);
    heading->setFont(font);
    heading->setTextFormat(Qt::PlainText);
    heading->setContentsMargins(2, 8, 2, 2);
    railList_->addWidget(heading);
    for (const auto& surface : ws.surfaces()) {
      QString label = QString::fromStdString(model_.displayTitle(surface));
      if (activity_) {
        const auto state = activity_->state(surface.id.str_upper(), ws.id.str_upper(), model_.host());
        if (state != control::SurfaceActivity::State::idle)
          label += " · " + QString::fromUtf8(control::SurfaceActivity::text(state).data());
      }
      auto* row = new QPushButton(label, list);
      row->setFlat(true);
      row->setCheckable(true);
      row->setChecked(selectedWorkspace && model_.selectedSurface() == surface.id);
      row->setStyleSheet("text-align: left; padding: 4px 8px;");
      row->setToolTip(QString::fromStdString(surface.type));
      const auto workspaceId = ws.id;
      const auto surfaceId = surface.id;
      connect(row, &QPushButton::clicked, this, [this, workspaceId, surfaceId] { selectSurface(workspaceId, surfaceId); });
      railList_->addWidget(row);
    }
  }
  if (model_.workspaces().empty()) railList_->addWidget(secondaryLabel("No tabs open. Use + to open a terminal.", list));
  railList_->addStretch();
}

void WorkspaceWindow::setActivity(const control::SurfaceActivity* activity) {
  activity_ = activity;
  activityChanged_ = activity_ ? activity_->onChanged([this] { rebuildRail(); })
                               : base::Subscription();
  rebuildRail();
}

void WorkspaceWindow::selectSurface(const base::Uuid& workspace, const base::Uuid& surface) {
  if (model_.selectedSurface() == surface) {
    // Choosing the shown tab again brings its terminal back.
    state_.setUserWantsTerminal(model_.host().hasChild(surface.str_upper()));
    state_.setPane(CenterPane::chat);
    return;
  }
  model_.selectSessionSurface(workspace.str_upper(), surface.str_upper());
}

bool WorkspaceWindow::showingTerminal() const {
  const auto& id = model_.selectedSurface();
  return id && model_.host().hasChild(id->str_upper()) && state_.userWantsTerminal();
}

void WorkspaceWindow::ensureTerminalView(const std::string& id) {
  if (terminalViews_.contains(id)) return;
  auto ring = model_.host().ring(id);
  if (!ring) return;
  auto& host = model_.host();
  auto* view = new TerminalSurface(std::make_shared<terminal::TerminalRenderer>(ring),
                                   {.send = [&host, id](const std::string& bytes) { return host.send(bytes, id); },
                                    .resize = [&host, id](int rows, int cols) {
                                      host.resize(id, static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
                                    }},
                                   terminals_);
  terminalViews_[id] = view;
  terminals_->addWidget(view);
}

TerminalSurface* WorkspaceWindow::terminalFor(const std::string& surfaceId) const {
  auto it = terminalViews_.find(surfaceId);
  return it == terminalViews_.end() ? nullptr : it->second;
}

QWidget* WorkspaceWindow::currentLayer() const { return layers_->currentWidget(); }

void WorkspaceWindow::refresh() {
  // Banners: theme and settings problems, then the model's notice line.
  themeBannerText_->setText(QString::fromStdString(state_.themeProblem().value_or("")));
  themeBanner_->setVisible(state_.themeProblem().has_value());
  settingsBannerText_->setText(QString::fromStdString(state_.settingsProblem().value_or("")));
  settingsBanner_->setVisible(state_.settingsProblem().has_value());
  errorBannerText_->setText(QString::fromStdString(model_.error().value_or("")));
  errorBanner_->setVisible(model_.error().has_value());
  std::vector<TopBanner> banners;
  if (activeProfile_) banners = topBanners(topBannerInputs(model_, state_, *activeProfile_));
  auto shows = [&](TopBanner b) { return std::find(banners.begin(), banners.end(), b) != banners.end(); };
  if (const auto& offer = model_.zuziSyncOffer())
    zuziPromptText_->setText(QString::fromStdString(zuziOfferText(*offer)));
  doNotShowAgain_->setChecked(state_.zuziPromptDoNotShowAgain());
  zuziPrompt_->setEnabled(!model_.loading());
  zuziPrompt_->setVisible(shows(TopBanner::zuziPrompt));
  zuziErrorText_->setText(QString::fromStdString(model_.zuziSyncProblem().value_or("")));
  zuziError_->setVisible(shows(TopBanner::zuziError));
  zuziNoticeText_->setText(QString::fromStdString(model_.zuziSyncNotice().value_or("")));
  zuziNotice_->setVisible(shows(TopBanner::zuziNotice));
  notificationText_->setText(QString::fromStdString(state_.notificationError().value_or("")));
  notificationBanner_->setVisible(shows(TopBanner::notificationFailure));

  const auto* workspace = model_.workspace();
  const auto* surface = model_.surface();
  QString title = workspace ? QString::fromStdString(workspace->title) : QString("Velinto");
  if (surface) title += " · " + QString::fromStdString(model_.displayTitle(*surface));
  title_->setText(title);
  const QString hint =
      !surface ? "Open a terminal with + in the rail, or a conversation with New conversation."
      : model_.host().hasChild(surface->id.str_upper())
          ? "The conversation's messages show here.\nUse Terminal in the top bar to see this tab's live terminal."
          : "The conversation's messages show here.";
  const SurfaceFacts facts = surfaceFacts();
  composer::ComposerSelection selection;
  if (surface) {
    selection.workspace = model_.selected();
    selection.surface = model_.selectedSurface();
    selection.surfaceTitle = model_.displayTitle(*surface);
  }
  selection.surfaceKey = facts.surfaceKey;
  if (activeProfile_) selection.profile = *activeProfile_;
  conversationPane_->showTab(selection, surface ? QString::fromStdString(model_.displayTitle(*surface)) : QString("No tab selected"),
                             hint, model_.surfaceCwd(model_.selectedSurface()));
  busy_->setVisible(model_.loading());

  const bool terminal = showingTerminal();
  terminalButton_->setChecked(terminal);
  const bool isBrowser = surface && surface->type == "browser";
  const CentreLayers layers = centreLayers(state_.pane(), terminal, isBrowser);
  if (layers.terminalPresent) {
    const std::string id = model_.selectedSurface()->str_upper();
    ensureTerminalView(id);
    if (auto* view = terminalFor(id)) terminals_->setCurrentWidget(view);
  }
  if (layers.overlay) {
    overlayTitle_->setText(paneTitle(*layers.overlay));
    layers_->setCurrentWidget(overlay_);
  } else if (layers.boardVisible) {
    layers_->setCurrentWidget(board_);
  } else if (layers.terminalPresent) {
    layers_->setCurrentWidget(terminals_);
  } else {
    layers_->setCurrentWidget(conversation_);
  }
  conversation_->setEnabled(layers.conversationVisible);
  board_->setEnabled(layers.boardVisible);

  inspectorTabs_->setCurrentIndex(static_cast<int>(state_.panel()));
  static const char* kInspectorEmpty[] = {"No activity for this tab yet.", "No folder to browse for this tab.",
                                          "No repository for this tab."};
  QString detail = kInspectorEmpty[static_cast<int>(state_.panel())];
  if (state_.panel() == InspectorTab::codebase)
    if (auto cwd = model_.surfaceCwd(model_.selectedSurface())) detail = QString::fromStdString(*cwd);
  inspectorText_->setText(detail);
  relayout();
  // Work that follows the selected tab restarts only when its key changed.
  lifeCycle_->setWindowWidth(width());
  const bool meters = inspectorVisible(width(), state_.inspectorOverride(), terminal, state_.pane()) ||
                      state_.pane() == CenterPane::monitor;
  lifeCycle_->updateKeys(meters, facts.selectedSurface, std::nullopt, conversationId(facts));
}

void WorkspaceWindow::relayout() {
  const int w = width(), h = height();
  int y = 0;
  for (QWidget* problem : {themeBanner_, settingsBanner_}) {
    if (problem->isHidden()) continue;
    const int height = problem->heightForWidth(w) > 0 ? problem->heightForWidth(w) : problem->sizeHint().height();
    problem->setGeometry(0, y, w, height);
    y += height;
  }
  const int top = y + topBar_->sizeHint().height();
  topBar_->setGeometry(0, y, w, top - y);
  const bool show = inspectorVisible(w, state_.inspectorOverride(), showingTerminal(), state_.pane());
  inspectorButton_->setChecked(show);
  const ColumnWidths columns =
      workspaceColumns({static_cast<double>(w), conversationMeasure(kDefaultConversationWidth), state_.railHidden()}, show);
  const int railWidth = columns.rail ? static_cast<int>(*columns.rail) : 0;
  const int inspectorWidth = columns.inspector ? static_cast<int>(*columns.inspector) : 0;
  rail_->setVisible(columns.rail.has_value());
  rail_->setGeometry(0, top, railWidth, h - top);
  centre_->setGeometry(railWidth, top, w - railWidth - inspectorWidth, h - top);
  inspectorOverlay_ = columns.overlayInspector.has_value();
  const int panelWidth = columns.overlayInspector ? static_cast<int>(*columns.overlayInspector) : inspectorWidth;
  inspector_->setVisible(panelWidth > 0);
  inspector_->setGeometry(w - panelWidth, top, panelWidth, h - top);
  if (inspectorOverlay_) inspector_->raise();
}

void WorkspaceWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

}  // namespace velinto::window::views
