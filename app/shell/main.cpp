// velinto: the desktop app. Argument 1 picks the mode: `--control` (client of the running
// app's control endpoint), `--port` (headless session conversion) or the window.
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/shell/launch.hpp"
#include "app/shell/views/app_delegate.hpp"
#include "app/shell/views/main_window.hpp"
#include "app/shell/views/window_tabs.hpp"
#include "app/native/session_paths.hpp"
#include "app/terminal/terminal_host.hpp"
#include "base/uuid.hpp"
#include "base/xdg.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

constexpr const char* kHelp =
    "velinto: the Velinto desktop app, a workspace for coding agents.\n"
    "\n"
    "usage:\n"
    "  velinto                                   open the window\n"
    "  velinto --control <tool> [options]        drive the running app (see velinto --control help)\n"
    "  velinto --port <source-kind> <file|id> <target-kind>\n"
    "                                            convert one agent session to another agent's format\n"
    "\n"
    "With no display it says so; run it under a virtual display with `xvfb-run -a velinto`.\n";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

int runPort(const std::vector<std::string>& args) {
  if (auto unknown = velinto::shell::unknownSourceKindMessage(args[0])) {
    std::fprintf(stderr, "%s\n", unknown->c_str());
    return 1;
  }
  std::fprintf(stderr, "Session conversion is not available in this build of Velinto.\n");
  return 1;
}

int runWindow(int argc, char** argv) {
  if (auto message = velinto::shell::missingDisplayMessage(env)) {
    std::fprintf(stderr, "%s\n", message->c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velinto");
  QApplication::setQuitOnLastWindowClosed(false);  // the quit sequence ends the app
  velinto::qt::kit::applyAppStyle(app);
  auto mainExecutor = velinto::qt::makeQtMainExecutor();

  velinto::terminal::TerminalHostServices services;
  if (auto data = base::xdg::data_home()) services.spawn.supportBin = *data / "Velinto" / "bin";
  services.spawn.canonicalAgentDir = [](const std::optional<std::string>& dir) {
    return velinto::native::canonicalAgentDir(dir);
  };
  services.beep = [] { QApplication::beep(); };
  velinto::terminal::TerminalHost host(*mainExecutor, services);

  velinto::shell::views::AppDelegate delegate(app);
  velinto::shell::views::MainWindow window([&] { delegate.requestQuit(); });
  velinto::shell::views::WindowTabs tabs(window, host, base::Uuid::v4().str_upper());
  window.setWorkspaceCreation({[&] { tabs.openPi(); }, [&] { tabs.openTerminal(); }});
  window.show();
  tabs.openTerminal();
  delegate.finishLaunching();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && (args[1] == "--help" || args[1] == "-h")) {
    std::cout << kHelp;
    return 0;
  }
  auto choice = velinto::shell::chooseLaunch(args);
  switch (choice.mode) {
    case velinto::shell::LaunchChoice::Mode::control:
      std::fprintf(stderr, "The control client is not available in this build of Velinto.\n");
      return 1;
    case velinto::shell::LaunchChoice::Mode::portUsage:
      std::fprintf(stderr, "%s\n", velinto::shell::kPortUsage);
      return 2;
    case velinto::shell::LaunchChoice::Mode::port:
      return runPort(choice.args);
    case velinto::shell::LaunchChoice::Mode::window:
      break;
  }
  return runWindow(argc, argv);
}
