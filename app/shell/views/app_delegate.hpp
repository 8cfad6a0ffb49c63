// The windowed app's delegate: turns SIGTERM, SIGINT and SIGHUP into an ordinary quit,
// and runs the quit sequence once before the application exits.
//
//   views::AppDelegate delegate(app);
//   delegate.quitSequence().addStep("control file", [&](auto done) { control.stop(); done(); });
//   delegate.finishLaunching();
#pragma once

#include "app/shell/quit_sequence.hpp"

class QApplication;
class QSocketNotifier;

namespace velinto::shell::views {

class AppDelegate {
 public:
  explicit AppDelegate(QApplication& app);
  ~AppDelegate();

  QuitSequence& quitSequence() { return quit_; }
  // Installs the signal handlers; from now on those signals request a quit.
  void finishLaunching();
  // Starts the quit sequence (once); the application exits with 0 after its last step.
  void requestQuit();

 private:
  QApplication& app_;
  QuitSequence quit_;
  QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace velinto::shell::views
