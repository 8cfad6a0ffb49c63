// ComposerView: the composer at the foot of the conversation column. Notice rows and the
// slash, attachment and switch-draft strips above a rounded box holding the prompt field
// and the controls row (attach, image mode, model, voice, stop, send options, send). It
// draws what the Composer and its rules say and hands every action back to the Composer;
// it is a drop target for files.
//
//   ComposerView view(composer);
//   view.setLayoutWidth(1280, 760);
//   view.selectionChanged();   // after the window's selection or profile changed
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/composer/composer.hpp"
#include "app/qt/workspace_palette.hpp"

namespace velinto::settings {
class DefaultsStore;
}
namespace velinto::transcript {
class CloudConsentModel;
}

namespace velinto::composer::views {

class ComposerTextField;

class ComposerView : public QWidget {
  Q_OBJECT
 public:
  explicit ComposerView(Composer& composer, QWidget* parent = nullptr);
  ~ComposerView() override;

  void setWorkspacePalette(const qt::WorkspacePalette& palette);
  // The window's layout width (padding and compact steps) and the column's measure.
  void setLayoutWidth(double width, double maxMeasure);
  void setSendWithCtrlReturn(bool on);
  void setTextScale(double scale);
  // The window's selection or profile changed: the draft key may have moved.
  void selectionChanged();
  // Where the field's chosen height is kept ("velinto.composer.height", 0: automatic).
  void setDefaults(settings::DefaultsStore* defaults);
  // The window's paid-cloud question: its bar shows above the field while a turn waits.
  void setConsent(transcript::CloudConsentModel& consent, settings::DefaultsStore& defaults);

  // Window actions the composer offers.
  std::function<void()> onOpenSignIn;

  ComposerTextField* field() const;
  // Redraws from the models now (normally coalesced to the next event-loop turn).
  void refresh();

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Parts;
  void scheduleRefresh();
  void buildControls();
  void sendWith(const std::string& mode);
  void showFolderMenu();
  void setComposerHeight(double height, bool save);
  void placeGrip();
  std::unique_ptr<Parts> d_;
};

}  // namespace velinto::composer::views
