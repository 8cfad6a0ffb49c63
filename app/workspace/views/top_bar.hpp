// TopBar: the window's first row. A leading section as wide as the rail below (brand
// button, sidebar toggle), the tab strip of the current workspace, and a trailing cluster
// (refresh, search with its popover, settings, inspector toggle). Ctrl+K (Ctrl+Shift+K
// while a terminal has the keyboard: Ctrl+letters belong to the program in it) and the
// "search" app command open the search; a second Ctrl+K closes it.
//
//   views::TopBar bar(model, defaults, {.toggleRail = [&] { state.toggleRail(); }, ...}, window);
//   bar.setLayoutInputs(window.width(), state.railHidden());
#pragma once

#include "app/settings/defaults_store.hpp"
#include "app/workspace/views/account_control.hpp"
#include "app/workspace/views/search_popover.hpp"
#include "app/workspace/views/tab_strip.hpp"
#include "app/workspace/workspace_model.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;

namespace velinto::workspace::views {

struct TopBarActions {
  std::function<void()> toggleRail{};
  std::function<void()> toggleInspector{};
  std::function<void()> reload{};
  std::function<void()> toggleSettings{};   // settings pane, or back to the conversation
  std::function<void()> showConversation{}; // the brand button and tab picks
  TabStripActions tabs{};
  SearchPopoverServices search{};
  AccountActions account{};
};

class TopBar : public QWidget {
 public:
  TopBar(WorkspaceModel& model, settings::DefaultsStore& defaults, TopBarActions actions, QWidget* parent = nullptr);
  ~TopBar() override;

  void setLayoutInputs(double width, bool railHidden);
  void setStates(bool busy, bool settingsShown, bool inspectorShown);
  void toggleSearch();

  TabStrip* tabStrip() const;
  AccountControl* accountControl() const;
  SearchPopover* searchPopover() const;
  QWidget* leadingSection() const;
  QAbstractButton* sidebarToggle() const;
  QAbstractButton* searchButton() const;
  QAbstractButton* settingsButton() const;
  QAbstractButton* refreshButton() const;
  QAbstractButton* inspectorToggle() const;

  struct Impl;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velinto::workspace::views
