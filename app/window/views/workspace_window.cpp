#include "workspace_window.hpp"

#include "app/conversation/native_loop_runner.hpp"
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/terminal/views/terminal_surface.hpp"
#include "app/window/views/conversation_pane.hpp"
#include "app/window/window_reload.hpp"
#include "app/workspace/views/tab_strip.hpp"
#include "app/workspace/views/top_bar.hpp"
#include "app/workspace/views/workspace_rail.hpp"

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
  // Native tabs run their turns on the app's own agent loop and write the input gate's
  // records through its journal writers.
  conversationModel_->setNativeTurnRunner(std::make_shared<conversation::NativeLoopTurnRunner>());
  conversationModel_->setNativeInputGate(std::make_shared<conversation::NativeLoopInputGate>());
  workLanes_ = std::make_unique<control::WorkLanes>(*main_);
  WindowLifeCycleHooks hooks;
  hooks.bindConversation = [this](const base::CancelToken&) { bindConversation(); };
  hooks.controlPass = [this](bool, std::function<void()> done) { refreshWorkLanes(std::move(done)); };
  hooks.refreshTelemetry = [this](std::optional<int> pid, base::CancelToken cancel, std::function<void()> done) {
    model_.refreshTelemetry(pid, std::move(cancel), std::move(done));
  };
  hooks.appIsActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
  lifeCycle_ = std::make_unique<WindowLifeCycle>(state_, *timers_, std::move(hooks));
  // The window's ground is the palette's main ink, as the chrome's rail and top bar draw it.
  {
    QPalette p = palette();
    p.setColor(QPalette::Window, qt::WorkspacePalette{.dark = true}.color(qt::Ink::main));
    setPalette(p);
    setAutoFillBackground(true);
  }
  makeTopBar();
  makeRail();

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
    refresh();
  });
  hostOutput_ = model_.host().onOutput([this](const std::string& id) {
    if (auto* view = terminalFor(id)) view->outputArrived();
  });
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

namespace {

workspace::ActivityState activityState(control::SurfaceActivity::State state) {
  using S = control::SurfaceActivity::State;
  switch (state) {
    case S::working: return workspace::ActivityState::working;
    case S::waiting: return workspace::ActivityState::waiting;
    case S::error: return workspace::ActivityState::error;
    case S::done: return workspace::ActivityState::done;
    case S::idle: break;
  }
  return workspace::ActivityState::idle;
}

}  // namespace

// The top bar of the workspace chrome: the tab strip of the current workspace between the
// rail's section and the refresh, search, settings and inspector buttons.
void WorkspaceWindow::makeTopBar() {
  workspace::views::TopBarActions a;
  a.toggleRail = [this] { state_.setRailHidden(!state_.railHidden()); };
  a.toggleInspector = [this] {
    state_.setInspectorOverride(!inspectorVisible(width(), state_.inspectorOverride(), showingTerminal(), state_.pane()));
  };
  a.reload = [this] { reload(); };
  a.toggleSettings = [this] { lifeCycle_->receive("velinto.toggleSettings"); };
  a.showConversation = [this] { state_.setPane(CenterPane::chat); };
  a.tabs.newConversation = [this] {
    if (actions_.newConversation) actions_.newConversation();
  };
  a.tabs.toggleTerminal = [this] { toggleTerminal(); };
  a.tabs.onSelect = [this] { state_.setPane(CenterPane::chat); };
  a.tabs.onClose = [this](const base::Uuid& id) {
    if (actions_.closeTab) actions_.closeTab(id);
  };
  a.search.showConversation = [this] { state_.setPane(CenterPane::chat); };
  a.search.jumpToTurn = [this](const std::string& id) { conversationModel_->jumpToTurn(id); };
  topBar_ = new workspace::views::TopBar(model_, state_.defaults(), std::move(a), this);
  topBar_->tabStrip()->setActivity([this](const base::Uuid& surface, const std::optional<base::Uuid>& ws) {
    if (!activity_) return workspace::ActivityState::idle;
    return activityState(activity_->state(surface.str_upper(), ws ? std::optional(ws->str_upper()) : std::nullopt,
                                          model_.host()));
  });
}

// The rail of the workspace chrome: the profile's workspaces, the Monitor and Guide rows.
void WorkspaceWindow::makeRail() {
  workspace::views::WorkspaceRailServices r;
  r.activeProfile = [this] { return activeProfile_.value_or(settings::OrganizationProfile{}); };
  r.newWorkspaceCwd = [this] { return model_.surfaceCwd(model_.selectedSurface()); };
  r.newConversation = [this](const workspace::Workspace& ws) {
    model_.select(ws);
    if (actions_.newConversation) actions_.newConversation();
  };
  r.setPane = [this](workspace::views::RailPane pane) {
    using P = workspace::views::RailPane;
    switch (pane) {
      case P::chat: state_.setPane(CenterPane::chat); break;
      case P::monitor: lifeCycle_->receive("velinto.openMonitor"); break;
      case P::skills: state_.setPane(CenterPane::skills); break;
      case P::guide: state_.setPane(CenterPane::guide); break;
      case P::other: break;
    }
  };
  r.openGuide = [this] { lifeCycle_->receive("velinto.openGuide"); };
  r.workspaceWorking = [this](const workspace::Workspace& ws) {
    if (!activity_) return false;
    std::vector<std::string> ids;
    for (const auto& s : ws.surfaces()) ids.push_back(s.id.str_upper());
    return activity_->workspaceIsWorking(ws.id.str_upper(), ids, model_.host());
  };
  r.defaults = &state_.defaults();
  r.tabActivity = [this](const base::Uuid& surface, const std::optional<base::Uuid>& ws) {
    if (!activity_) return workspace::ActivityState::idle;
    return activityState(activity_->state(surface.str_upper(), ws ? std::optional(ws->str_upper()) : std::nullopt,
                                          model_.host()));
  };
  rail_ = new workspace::views::WorkspaceRail(model_, std::move(r), this);
}

QWidget* WorkspaceWindow::rail() const { return rail_; }

void WorkspaceWindow::toggleTerminal() {
  // Only a tab with a live terminal can show it.
  bool wants = !state_.userWantsTerminal();
  const auto& id = model_.selectedSurface();
  if (wants && !(id && model_.host().hasChild(id->str_upper()))) wants = false;
  state_.setUserWantsTerminal(wants);
  state_.setPane(CenterPane::chat);
  refresh();
}

void WorkspaceWindow::reload(std::function<void()> done) {
  ReloadSteps steps;
  steps.effectiveZUziMode = effectiveZUziSyncMode(state_.storedZUziSyncMode());
  steps.refreshWorkspaces = [this](ZUziReloadOptions o, std::function<void()> next) {
    if (!activeProfile_) return next();
    model_.refresh(*activeProfile_, o.autoSync, o.probeOffer, std::move(next));
  };
  steps.workspaceReadFailed = [this] { return model_.error().has_value(); };
  steps.hasWorkspaces = [this] { return !model_.workspaces().empty(); };
  steps.retainedSurfaces = [this] {
    std::set<std::string> ids;
    for (const auto& id : model_.retainedSurfaceIds()) ids.insert(id.str_upper());
    return ids;
  };
  steps.pruneSurfaces = [this](const std::set<std::string>& live) {
    std::set<base::Uuid> ids;
    for (const auto& id : live)
      if (auto parsed = base::Uuid::parse(id)) ids.insert(*parsed);
    conversationModel_->pruneSurfaces(ids);
    conversationPane_->drafts().pruneClosed(ids);
  };
  reloadWindow(state_, std::move(steps), std::move(done));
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
  {
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, qt::WorkspacePalette{.dark = true}.color(qt::Ink::raised));
    panel->setPalette(p);
    panel->setAutoFillBackground(true);
  }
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

void WorkspaceWindow::setActivity(const control::SurfaceActivity* activity) {
  activity_ = activity;
  activityChanged_ = activity_ ? activity_->onChanged([this] {
    topBar_->tabStrip()->rebuild();
    rail_->rebuild();
  })
                               : base::Subscription();
  topBar_->tabStrip()->rebuild();
  rail_->rebuild();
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

  const auto* surface = model_.surface();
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

  const bool terminal = showingTerminal();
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
  topBar_->setLayoutInputs(w, state_.railHidden());
  topBar_->setStates(model_.loading(), state_.pane() == CenterPane::settings, show);
  workspace::chrome::TabStripInputs tabs;
  tabs.width = w;
  tabs.railHidden = state_.railHidden();
  tabs.conversationBusy = conversationModel_->busy();
  tabs.showingTerminal = showingTerminal();
  if (activeProfile_) tabs.profileAgentDir = activeProfile_->agentDir;
  topBar_->tabStrip()->setInputs(tabs);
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
