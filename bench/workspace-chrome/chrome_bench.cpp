// GUI-thread time of the chrome against plain Qt widgets doing the same visible work, on
// the offscreen platform (set here when no platform is chosen).
#include "app/qt/kit.hpp"
#include "app/qt/qt_main_executor.hpp"
#include "app/workspace/chrome/search_hits.hpp"
#include "app/workspace/views/tab_strip.hpp"
#include "app/workspace/views/workspace_rail.hpp"
#include "base/tests/test_support.hpp"

#include <QApplication>
#include <QListWidget>
#include <QTabBar>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

using namespace velinto::workspace;

QApplication& app() {
  static int argc = 1;
  static char name[] = "workspace_chrome_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* instance = [] {
    auto* a = new QApplication(argc, argv);
    velinto::qt::kit::applyAppStyle(*a);
    return a;
  }();
  return *instance;
}

// A model on the GUI thread with 50 workspaces of 20 tabs mirrored from zuzi.
struct Fixture {
  base::testing::ScopedTempDir dir{"chrome-bench"};
  std::unique_ptr<base::Executor> main;
  std::unique_ptr<velinto::settings::DefaultsStore> defaults;
  std::unique_ptr<WorkspaceModel> model;
  std::vector<Workspace> workspaces;
  Fixture() {
    app();
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    main = velinto::qt::makeQtMainExecutor();
    defaults = std::make_unique<velinto::settings::DefaultsStore>();
    velinto::terminal::TerminalHostServices host;
    host.loadSurfaces = [] { return std::optional<std::string>(); };
    host.saveSurfaces = [](const std::string&) {};
    model = std::make_unique<WorkspaceModel>(*main, *defaults, host);
    velinto::settings::OrganizationProfile profile;
    profile.id = base::Uuid::v4();
    profile.agentDir = (dir / "agent").string();
    model->setVisibleProfile(profile);
    for (int w = 0; w < 50; ++w) {
      Workspace ws{base::Uuid::v4(), "Project " + std::to_string(w), false, {Pane{}}};
      for (int t = 0; t < 20; ++t)
        ws.panes[0].surfaces.push_back(Surface{base::Uuid::v4(), "Session " + std::to_string(t), "terminal", false});
      workspaces.push_back(std::move(ws));
    }
    model->setDiscoveredWorkspaces(workspaces);
    model->publishWorkspaces();
    model->select(model->workspaces().front());
  }
};

void ChromeRebuildAfterPublication(benchmark::State& state) {
  Fixture f;
  QWidget window;
  auto* strip = new views::TabStrip(*f.model, *f.defaults, {}, &window);
  auto* rail = new views::WorkspaceRail(*f.model, {}, &window);
  strip->setInputs({.width = 1400});
  rail->resize(280, 900);
  for (auto _ : state) f.model->publishWorkspaces();  // the strip and the rail redraw on it
  state.counters["tabs"] = static_cast<double>(strip->state().tabs.size());
}

void PlainTabBarAndListRebuilt(benchmark::State& state) {
  Fixture f;
  QWidget window;
  auto* bar = new QTabBar(&window);
  auto* list = new QListWidget(&window);
  for (auto _ : state) {
    while (bar->count() > 0) bar->removeTab(0);
    for (const auto& s : f.model->workspace()->surfaces()) bar->addTab(QString::fromStdString(s.title));
    list->clear();
    for (const auto& w : f.model->workspaces()) list->addItem(QString::fromStdString(w.title));
  }
}

std::vector<chrome::SearchTurn> manyTurns() {
  std::vector<chrome::SearchTurn> turns;
  for (int i = 0; i < 10000; ++i)
    turns.push_back({"t" + std::to_string(i), "Refactor module " + std::to_string(i) + " and update the parser tests"});
  return turns;
}

void SearchHitsPerKeystroke(benchmark::State& state) {
  Fixture f;
  auto turns = manyTurns();
  for (auto _ : state) benchmark::DoNotOptimize(chrome::searchHits("zzparser", turns, *f.model));
}

void PlainCaseInsensitiveScan(benchmark::State& state) {
  auto turns = manyTurns();
  const std::string q = "zzparser";
  for (auto _ : state) {
    int found = 0;
    for (const auto& t : turns) {
      std::string lower = t.navigationTitle;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      found += lower.find(q) != std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(ChromeRebuildAfterPublication)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainTabBarAndListRebuilt)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchHitsPerKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainCaseInsensitiveScan)->Unit(benchmark::kMillisecond);
