// Where tabs live: `TabPlacementPicker` (two cards, "Tabs on top" and "Tabs in sidebar",
// each a drawn picture of its layout) writes the placement preference when a card is
// clicked; `TabPlacementSheet` asks a new user once, before the window is used: it cannot be
// dismissed (Escape does nothing) and "Continue" (or Return) stores that the choice was made.
//
//   if (!chrome::placementChosen(defaults)) (new TabPlacementSheet(defaults, window))->open();
#pragma once

#include "app/settings/defaults_store.hpp"
#include "app/workspace/chrome/tab_placement.hpp"

#include <QDialog>
#include <QWidget>

class QPushButton;

namespace velinto::workspace::views {

class TabPlacementPicker : public QWidget {
 public:
  TabPlacementPicker(settings::DefaultsStore& defaults, QWidget* parent = nullptr);
  QWidget* card(chrome::TabPlacement placement) const;

 private:
  settings::DefaultsStore& defaults_;
  QWidget* top_;
  QWidget* sidebar_;
  base::Subscription changed_;
};

class TabPlacementSheet : public QDialog {
 public:
  TabPlacementSheet(settings::DefaultsStore& defaults, QWidget* parent);
  TabPlacementPicker* picker() const { return picker_; }
  QPushButton* continueButton() const { return continue_; }
  void reject() override {}  // Escape and the window's close do not dismiss it

 private:
  settings::DefaultsStore& defaults_;
  TabPlacementPicker* picker_;
  QPushButton* continue_;
};

}  // namespace velinto::workspace::views
