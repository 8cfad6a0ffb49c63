// TabStrip: the row of tabs of the current workspace along the top of the window. Each tab
// shows its activity mark around an agent mark, its title (cut short of the close button),
// an optional meter and a close button; a plus button starts a new conversation and a
// toggle shows the selected tab's terminal. While the rail lists the tabs only the plus
// button and the toggle remain. Everything it shows comes from chrome::buildTabStrip.
//
//   views::TabStrip strip(model, defaults, {.newConversation = [&] { start(); },
//                                           .onClose = [&](const base::Uuid& id) { close(id); }});
//   strip.setInputs({.width = window.width(), .railHidden = state.railHidden()});
#pragma once

#include "app/settings/defaults_store.hpp"
#include "app/workspace/chrome/tab_strip_state.hpp"
#include "app/workspace/workspace_model.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QScrollArea;

namespace velinto::workspace::views {

struct TabStripActions {
  std::function<void()> newConversation{};
  std::function<void()> toggleTerminal{};
  std::function<void()> onSelect{};                       // after a tab was selected
  std::function<void(const base::Uuid&)> onClose{};       // close (or hide) the tab
  std::function<void(const base::Uuid&, const QPoint&)> contextMenu{};  // the tab's menu at a screen point
};

class TabStrip : public QWidget {
 public:
  TabStrip(WorkspaceModel& model, settings::DefaultsStore& defaults, TabStripActions actions,
           QWidget* parent = nullptr);
  ~TabStrip() override;

  // The window's width and choices; the placement is read from the defaults.
  void setInputs(chrome::TabStripInputs inputs);
  // Where tab states come from (the window's surface activity); none: every tab idle.
  void setActivity(std::function<ActivityState(const base::Uuid&, const std::optional<base::Uuid>&)> activity);
  // Redraws from the model now (it also redraws on the model's own changes).
  void rebuild();

  // What is shown, for the window and tests.
  const chrome::TabStripState& state() const;
  QWidget* tab(const base::Uuid& id) const;            // none when not shown
  QAbstractButton* closeButton(const base::Uuid& id) const;
  QAbstractButton* plusButton() const;
  QAbstractButton* terminalToggle() const;
  QScrollArea* scrollArea() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 public:
  struct Impl;  // shared with the tab widgets in tab_strip.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velinto::workspace::views
