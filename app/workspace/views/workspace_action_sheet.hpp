// The workspace action sheet: a window-modal dialog that confirms renaming (with the name
// field, its whole text selected on open) or closing one workspace. Rename stays disabled,
// dimmed, while the name is blank; Return renames unless an input method is composing;
// Escape cancels. Close has no default button, so Return never closes a workspace.
//
//   auto* sheet = new WorkspaceActionSheet(target, [&](const std::string& name) { confirm(name); }, window);
//   sheet->open();
#pragma once

#include "app/workspace/chrome/rail_state.hpp"

#include <QDialog>
#include <QLineEdit>

#include <functional>

class QPushButton;

namespace velinto::workspace::views {

// A one-line name field: selects its whole text once when first shown, and turns Return
// into `submitted` unless an input method has uncommitted text.
class WorkspaceNameField : public QLineEdit {
 public:
  explicit WorkspaceNameField(QWidget* parent = nullptr);
  std::function<void()> onSubmit;

 protected:
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;

 private:
  bool selectedOnOpen_ = false;
  bool composing_ = false;
};

class WorkspaceActionSheet : public QDialog {
 public:
  WorkspaceActionSheet(const chrome::ActionTarget& target, std::function<void(const std::string&)> confirm,
                       QWidget* parent);
  const chrome::ActionTarget& target() const { return target_; }
  WorkspaceNameField* nameField() const { return field_; }  // none in close mode
  QPushButton* confirmButton() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void submit();
  void refresh();

  chrome::ActionTarget target_;
  std::function<void(const std::string&)> confirmAction_;
  WorkspaceNameField* field_ = nullptr;
  QPushButton* confirm_;
  QPushButton* cancel_;
};

}  // namespace velinto::workspace::views
