// WorkspaceWindow: the main window's content. A top bar; the workspace rail on the leading
// side (the workspace model's workspaces with their tabs); the centre column with its
// banners over a stack of layers (the conversation column, the live terminal of the
// selected tab, the work board, an overlay pane); the inspector on the trailing side, or
// over the centre in narrow windows. Widths and visibility follow window_layout.hpp.
//
// The window owns its conversation model: the selected tab's conversation is bound to it
// whenever the tab's identity key changes (window_life_cycle.hpp), and the conversation
// column shows its transcript with the composer under it (ConversationPane). The control
// loop keeps the work lanes of the workspaces current.
//
//   WorkspaceWindow content(model, state, {.newTerminal = [&] { openTerminal(); }});
//   mainWindow.setCentralWidget(&content);
#pragma once

#include "app/control/surface_activity.hpp"
#include "app/control/work_lanes.hpp"
#include "app/conversation/conversation_model.hpp"
#include "app/conversation/main_timers.hpp"
#include "app/window/surface_identity.hpp"
#include "app/window/top_banners.hpp"
#include "app/window/window_life_cycle.hpp"
#include "app/window/window_layout.hpp"
#include "app/window/window_state.hpp"
#include "app/workspace/workspace_model.hpp"

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;
class QScrollArea;

namespace velinto::terminal::views {
class TerminalSurface;
}
namespace velinto::workspace::views {
class TopBar;
class WorkspaceRail;
}

namespace velinto::window::views {

class ConversationPane;

struct WorkspaceWindowActions {
  std::function<void()> newConversation;
  std::function<void()> newTerminal;
  std::function<void(const base::Uuid&)> closeTab;
};

class WorkspaceWindow : public QWidget {
 public:
  WorkspaceWindow(workspace::WorkspaceModel& model, WindowState& state, WorkspaceWindowActions actions,
                  QWidget* parent = nullptr);
  ~WorkspaceWindow() override;

  // The profile the window shows; its banners (the zuzi offer and the rest) need it.
  void setActiveProfile(settings::OrganizationProfile profile);
  // The tabs' activity, shown beside their titles in the rail.
  void setActivity(const control::SurfaceActivity* activity);

  // Runs the window's full refresh (the top bar's reload and the reload command).
  void reload(std::function<void()> done = {});

  // What the layout put where, for tests and the window's own checks.
  QWidget* rail() const;
  workspace::views::TopBar* topBar() const { return topBar_; }
  workspace::views::WorkspaceRail* workspaceRail() const { return rail_; }
  QWidget* centre() const { return centre_; }
  QWidget* inspector() const { return inspector_; }
  QWidget* currentLayer() const;
  bool inspectorIsOverlay() const { return inspectorOverlay_; }
  terminal::views::TerminalSurface* terminalFor(const std::string& surfaceId) const;
  bool showingTerminal() const;
  ConversationPane* conversationPane() const { return conversationPane_; }
  conversation::ConversationModel& conversation() { return *conversationModel_; }
  control::WorkLanes& workLanes() { return *workLanes_; }
  WindowLifeCycle& lifeCycle() { return *lifeCycle_; }
  // What the selected tab stands for now (its identity keys derive from it).
  SurfaceFacts surfaceFacts() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();   // banners, top bar, layers and geometry from the current state
  void bindConversation();
  void refreshWorkLanes(std::function<void()> done);
  void relayout();
  void ensureTerminalView(const std::string& id);
  void makeTopBar();
  void makeRail();
  void toggleTerminal();
  QWidget* makeConversationColumn();
  QWidget* makePlaceholderPane(const QString& title, const QString& text, bool withBack);
  QWidget* makeInspector();
  QWidget* makeBanner(QLabel*& text, const QString& button, std::function<void()> action);
  void addBannerButton(QWidget* banner, const QString& label, std::function<void()> action);

  workspace::WorkspaceModel& model_;
  WindowState& state_;
  WorkspaceWindowActions actions_;

  workspace::views::TopBar* topBar_;
  workspace::views::WorkspaceRail* rail_;
  QWidget* centre_;
  QWidget* themeBanner_;
  QLabel* themeBannerText_;
  QWidget* settingsBanner_;
  QLabel* settingsBannerText_;
  QWidget* errorBanner_;
  QLabel* errorBannerText_;
  QWidget* zuziPrompt_;
  QLabel* zuziPromptText_;
  QCheckBox* doNotShowAgain_;
  QWidget* zuziError_;
  QLabel* zuziErrorText_;
  QWidget* zuziNotice_;
  QLabel* zuziNoticeText_;
  QWidget* notificationBanner_;
  QLabel* notificationText_;
  std::optional<settings::OrganizationProfile> activeProfile_;
  std::unique_ptr<ZUziBannerActions> zuziActions_;
  QStackedWidget* layers_;
  // The conversation's model and its clock live on the GUI thread; the pane (a child
  // widget) is deleted before them.
  std::unique_ptr<base::Executor> main_;
  std::unique_ptr<conversation::MainTimers> timers_;
  std::unique_ptr<conversation::ConversationModel> conversationModel_;
  std::unique_ptr<control::WorkLanes> workLanes_;
  std::unique_ptr<WindowLifeCycle> lifeCycle_;
  conversation::TaskRef binding_;
  QWidget* conversation_;
  ConversationPane* conversationPane_;
  QStackedWidget* terminals_;
  QWidget* board_;
  QWidget* overlay_;
  QLabel* overlayTitle_;
  QWidget* inspector_;
  QTabBar* inspectorTabs_;
  QLabel* inspectorText_;
  bool inspectorOverlay_ = false;
  std::map<std::string, terminal::views::TerminalSurface*> terminalViews_;
  const control::SurfaceActivity* activity_ = nullptr;
  base::Subscription activityChanged_;
  base::Subscription modelChanged_, stateChanged_, hostChanged_, hostOutput_;
};

}  // namespace velinto::window::views
