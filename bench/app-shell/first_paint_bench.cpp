// Time from creating a window to its first paint: Velinto's window (menus, the workspace
// model with its terminal host, the workspace window, one terminal tab running /bin/sh)
// against an empty QWidget. Run with the offscreen
// platform (set here when no platform is chosen).
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/shell/views/main_window.hpp"
#include "app/shell/views/window_tabs.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include <cstdlib>

#include <benchmark/benchmark.h>

namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "app_shell_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    velinto::qt::kit::applyAppStyle(*a);
    return a;
  }();
  return *instance;
}

// Runs the event loop until `window` has been painted once.
struct PaintWatch : QObject {
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

template <typename Make>
void timeFirstPaint(benchmark::State& state, Make make) {
  app();
  for (auto _ : state) {
    PaintWatch watch;
    auto started = std::chrono::steady_clock::now();
    auto window = make(watch);
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

void EmptyQtWindow(benchmark::State& state) {
  timeFirstPaint(state, [](PaintWatch& watch) {
    auto w = std::make_unique<QWidget>();
    w->resize(1180, 760);
    w->installEventFilter(&watch);
    w->show();
    return w;
  });
}
BENCHMARK(EmptyQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void VelintoWindowWithTerminal(benchmark::State& state) {
  app();
  auto main = velinto::qt::makeQtMainExecutor();
  // The window's preferences go to a throw-away settings folder.
  char folder[] = "/tmp/velinto-first-paint-XXXXXX";
  if (::mkdtemp(folder)) ::setenv("XDG_CONFIG_HOME", folder, 1);
  velinto::settings::OrganizationProfile profile;
  profile.name = "Personal";
  timeFirstPaint(state, [&](PaintWatch& watch) {
    struct Window {
      std::unique_ptr<velinto::settings::DefaultsStore> defaults;
      std::unique_ptr<velinto::workspace::WorkspaceModel> model;
      std::unique_ptr<velinto::window::WindowState> windowState;
      std::unique_ptr<velinto::shell::views::MainWindow> window;
      std::unique_ptr<velinto::shell::views::WindowTabs> tabs;
    };
    auto w = std::make_unique<Window>();
    w->defaults = std::make_unique<velinto::settings::DefaultsStore>();
    w->model = std::make_unique<velinto::workspace::WorkspaceModel>(*main, *w->defaults,
                                                                    velinto::terminal::TerminalHostServices{});
    w->model->setVisibleProfile(profile);
    w->windowState = std::make_unique<velinto::window::WindowState>(*w->defaults);
    w->window = std::make_unique<velinto::shell::views::MainWindow>(std::function<void()>{});
    w->tabs = std::make_unique<velinto::shell::views::WindowTabs>(*w->window, *w->model, *w->windowState, profile);
    w->window->installEventFilter(&watch);
    w->window->show();
    // Arg 1 opens the terminal tab before the first paint (its spawn and view are in the
    // figure); arg 0 is the window alone, as the app shows it before its first tab opens.
    if (state.range(0)) w->tabs->openTerminal(velinto::terminal::TerminalHost::Command{"/bin/sh", {}});
    return w;
  });
}
BENCHMARK(VelintoWindowWithTerminal)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
