// The workspace list of 50 workspaces with 20 tabs each (1,000 tabs of one profile):
// - BM_PublishWorkspaces: the model's publication (profile check, grouping, titles from the
//   defaults, selection repair);
// - BM_Close100Tabs: one batch close of 100 tabs (the host tears each down; one publication);
// - BM_PlainRebuild: the baseline, grouping the host's records into the same list with no
//   checks at all;
// - BM_GpuCardPollMainExecutorTime: the GPU queue card's share of the main executor per poll.
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <map>
#include <thread>

#include "app/workspace/gpu_queue_card.hpp"
#include "app/workspace/workspace_model.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

using namespace velinto::workspace;

namespace {

constexpr int kWorkspaces = 50;
constexpr int kTabsPerWorkspace = 20;

base::Uuid numbered(int prefix, int i) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", prefix, i);
  return *base::Uuid::parse(text);
}

struct Bench {
  base::testing::ScopedTempDir dir{"workspace-bench"};
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  std::optional<std::string> stored;
  std::unique_ptr<velinto::settings::DefaultsStore> defaults;
  std::unique_ptr<WorkspaceModel> model;
  OrganizationProfile profile;

  Bench() {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    std::filesystem::create_directories(dir / "agent");
    base::testing::write_file(dir / "agent" / "journal.jsonl", "");
    profile.id = numbered(0xF1, 1);
    profile.agentDir = (dir / "agent").string();
    std::vector<OwnedSurface> records;
    for (int w = 0; w < kWorkspaces; ++w) {
      for (int t = 0; t < kTabsPerWorkspace; ++t) {
        OwnedSurface s;
        s.id = numbered(0x7AB, w * kTabsPerWorkspace + t).str_upper();
        s.workspaceId = numbered(0x3C, w).str_upper();
        s.title = "tab " + std::to_string(t);
        s.agentDir = profile.agentDir;
        s.nativeSessionId = s.id;
        s.nativeSessionFile = (dir / "agent" / "journal.jsonl").string();
        records.push_back(std::move(s));
      }
    }
    stored = velinto::terminal::encodeSurfaces(records);
    defaults = std::make_unique<velinto::settings::DefaultsStore>();
    velinto::terminal::TerminalHostServices host;
    host.loadSurfaces = [this] { return stored; };
    host.saveSurfaces = [this](const std::string& s) { stored = s; };
    model = std::make_unique<WorkspaceModel>(*main, *defaults, host);
    model->setVisibleProfile(profile);
    model->publishWorkspaces();
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_PublishWorkspaces(benchmark::State& state) {
  auto& m = *bench().model;
  for (auto _ : state) {
    m.publishWorkspaces();
    benchmark::DoNotOptimize(m.workspaces().data());
  }
  state.counters["workspaces"] = static_cast<double>(m.workspaces().size());
}
BENCHMARK(BM_PublishWorkspaces)->Unit(benchmark::kMicrosecond);

void BM_Close100Tabs(benchmark::State& state) {
  auto& m = *bench().model;
  std::vector<base::Uuid> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(numbered(0x7AB, i * 7));  // spread over workspaces
  int publications = 0;
  auto sub = m.onChanged([&](Field f) { publications += f == Field::workspaces; });
  for (auto _ : state) {
    state.PauseTiming();
    m.publishWorkspaces();
    publications = 0;
    state.ResumeTiming();
    auto closed = m.closeTabs(ids, nullptr);
    benchmark::DoNotOptimize(closed.data());
    state.PauseTiming();
    if (publications != 1 || closed.size() != ids.size()) state.SkipWithError("not one publication of 100 closes");
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) m.reopenTab(*it);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Close100Tabs)->Unit(benchmark::kMicrosecond);

// Main-executor time of one telemetry poll: gathering the inputs plus applying the sample
// (the /proc walk itself runs on a worker thread and is not counted).
void BM_TelemetryPollMainExecutorTime(benchmark::State& state) {
  auto& b = bench();
  auto& m = *b.model;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    m.refreshTelemetry(std::nullopt);
    auto onMain = std::chrono::steady_clock::now() - start;
    for (;;) {
      b.io.restart();
      const auto before = std::chrono::steady_clock::now();
      if (b.io.poll_one()) {
        onMain += std::chrono::steady_clock::now() - before;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(std::chrono::duration<double>(onMain).count());
  }
}
BENCHMARK(BM_TelemetryPollMainExecutorTime)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// Main-executor time of one GPU card poll with a long queue (1 holder, 60 waiting, 20
// outside): storing the new snapshot and building the rows the card shows (the process
// table and lock status are read on a worker thread and not counted).
void BM_GpuCardPollMainExecutorTime(benchmark::State& state) {
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  std::atomic<int> reads{0};
  GpuQueueCard::Services services;
  services.readInstallState = [] { return GpuLockInstaller::State::current; };
  services.readSnapshot = [&] {
    velinto::control::GpuQueueSnapshot s;
    s.holder = velinto::control::GpuQueueEntry{1, "holder", "run holder", 100};
    s.heldSeconds = ++reads;
    for (int i = 0; i < 60; ++i) s.waiting.push_back({1000 + i, "job", "run job", 200 + i});
    for (int i = 0; i < 20; ++i) s.outside.push_back({5000 + i, "gpu user", "gpu user", std::nullopt});
    return s;
  };
  services.period = std::chrono::milliseconds(1);
  GpuQueueCard card(*main, services);
  std::size_t shown = 0;
  auto sub = card.onChanged([&] { shown += card.queue().waiting.size(); });
  card.show();
  for (auto _ : state) {
    std::chrono::steady_clock::duration onMain{};
    for (;;) {
      io.restart();
      const auto before = std::chrono::steady_clock::now();
      if (io.poll_one()) {
        onMain += std::chrono::steady_clock::now() - before;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(onMain).count());
  }
  card.hide();
  benchmark::DoNotOptimize(shown);
}
BENCHMARK(BM_GpuCardPollMainExecutorTime)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

// The same list built straight from the records: no profile, titles or selection.
void BM_PlainRebuild(benchmark::State& state) {
  auto& host = bench().model->host();
  for (auto _ : state) {
    std::vector<Workspace> list;
    std::map<std::string, size_t> index;
    for (const auto& tab : host.surfaces()) {
      auto [it, fresh] = index.try_emplace(tab.workspaceId, list.size());
      if (fresh) list.push_back(Workspace{*base::Uuid::parse(tab.workspaceId), "Workspace", false, {Pane{}}});
      list[it->second].panes.front().surfaces.push_back(Surface{*base::Uuid::parse(tab.id), tab.title, "terminal", false});
    }
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_PlainRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
