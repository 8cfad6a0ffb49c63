// The input gate in one run, each against its baseline:
// - routeInput of a message sent during a turn (receipt, classification by a loopback
//   tier that answers after 50 ms, steer queued, decision and outcome written), p50 and
//   p99, against `curl` posting the same request to the same tier;
// - eight sessions appending at once through the turn coordinator (appends/s and the
//   worst wait of one append), against eight threads doing a plain write and fsync.
// Report: routeInput p50 / curl p50, p99 / p99; coordinator appends/s / plain appends/s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/settings/app_defaults.hpp"
#include "app/settings/keychain.hpp"
#include "base/http/server.hpp"
#include "input_routing.hpp"
#include "session_runtime.hpp"
#include "turn_coordinator.hpp"

namespace fs = std::filesystem;
using namespace velinto::native;
using Clock = std::chrono::steady_clock;

namespace {

fs::path makeFolder() {
  std::string pattern = (fs::temp_directory_path() / "input-gate-bench-XXXXXX").string();
  return fs::path(::mkdtemp(pattern.data()));
}

IndexedSession newJournal(const fs::path& path) {
  std::ofstream(path) << R"({"type":"session","version":3,"id":")" << path.stem().string()
                      << R"(","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})" << "\n";
  return NativeSessionStore::index(path);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A decision tier on loopback that answers "steer" after 50 ms, with the request body the
// gate last sent kept for the curl baseline.
struct SlowTier {
  std::mutex mutex;
  std::string lastBody;
  base::http::Server server;
  SlowTier() {
    server.route("POST", "/v1/primovane", [this](const base::http::Request& r) {
      {
        std::lock_guard lock(mutex);
        lastBody = r.body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kc::Json doc, offered;
      std::string error;
      kc::parse_json(r.body, doc, error);
      if (const kc::Json* state = doc.find("state")) offered = *state->find("actions");
      std::string probabilities;
      for (const auto& a : offered.items) {
        probabilities += (probabilities.empty() ? "" : ",") + std::string("\"") + a.text + "\":" +
                         (a.text == "steer" ? "0.96" : std::to_string(0.04 / static_cast<double>(offered.items.size() - 1)));
      }
      return base::http::Response::json(
          200, R"({"model":"bench","answers":{"action":{"type":"choice","choice":"steer","confidence":0.96,"probabilities":{)" +
                   probabilities + "}}}}");
    });
    if (!server.start()) std::abort();
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1"; }
};

struct GateSetup {
  fs::path folder = makeFolder();
  std::string agentDir = (folder / "agent").string();
  SlowTier tier;
  GateSetup() {
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::unsetenv("TOLVANE_BASE_URL");
    velinto::settings::VelintoKeychain::useStore(velinto::settings::makeFileSecretStore(folder / "keys"));
    fs::create_directories(agentDir);
    std::ofstream(fs::path(agentDir) / "models.json")
        << R"({"providers":{"tolvane":{"baseUrl":")" << tier.base() << R"(","api":"openai-completions","apiKey":"bench"}}})";
    auto defaults = velinto::settings::AppDefaults::load();
    defaults.setBoolean("velinto.smartRoutingEnabled", true);
    (void)defaults.save();
  }
  ~GateSetup() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

void BM_RouteInputDuringATurn(benchmark::State& state) {
  GateSetup setup;
  IndexedSession session = newJournal(setup.folder / "routed.jsonl");
  auto& co = NativeTurnCoordinator::shared();
  auto [turnId, s] = co.beginTurn(session);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto action = NativeInputGate::routeInput("also handle CRLF line endings", {}, std::nullopt, s, setup.agentDir);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (action.kind != NativeGateRouteAction::Kind::queuedSteer) state.SkipWithError("the message was not classified as a steer");
    s = action.session;
    co.takeSteerEntries(s);
  }
  co.endTurn(s, turnId, true);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_RouteInputDuringATurn)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToTheSameTier(benchmark::State& state) {
  GateSetup setup;
  IndexedSession session = newJournal(setup.folder / "warm.jsonl");
  auto [turnId, s] = NativeTurnCoordinator::shared().beginTurn(session);
  NativeInputGate::routeInput("also handle CRLF line endings", {}, std::nullopt, s, setup.agentDir);  // a real request body
  NativeTurnCoordinator::shared().endTurn(s, turnId, false);
  const fs::path body = setup.folder / "body.json";
  {
    std::lock_guard lock(setup.tier.mutex);
    std::ofstream(body) << setup.tier.lastBody;
  }
  const std::string command = "curl -s -o /dev/null -X POST -H 'Expect:' -H 'Content-Type: application/json' -H 'Authorization: Bearer bench' "
                              "--data-binary @" + body.string() + " " + setup.tier.base() + "/primovane";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_CurlToTheSameTier)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kSessions = 8;
constexpr int kAppendsEach = 40;

// Runs `append(session index, i)` from eight threads at once; reports appends/s and the
// worst single wait.
template <class Append>
void eightAtOnce(benchmark::State& state, Append append) {
  double worst = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::vector<double> worstOf(kSessions, 0);
    for (int t = 0; t < kSessions; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kAppendsEach; ++i) {
          const auto start = Clock::now();
          append(t, i);
          worstOf[t] = std::max(worstOf[t], std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    worst = std::max(worst, *std::max_element(worstOf.begin(), worstOf.end()));
    total += kSessions * kAppendsEach;
  }
  state.counters["appends_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["worst_wait_ms"] = worst;
}

void BM_EightSessionsThroughTheCoordinator(benchmark::State& state) {
  fs::path folder = makeFolder();
  std::vector<IndexedSession> sessions;
  for (int t = 0; t < kSessions; ++t) sessions.push_back(newJournal(folder / ("s" + std::to_string(t) + ".jsonl")));
  kc::Json fields;
  std::string error;
  kc::parse_json(R"({"customType":"bench","data":{"text":"one appended line of about this size"}})", fields, error);
  eightAtOnce(state, [&](int t, int) { sessions[t] = NativeTurnCoordinator::shared().appendEntryLocked(sessions[t], "custom", fields); });
  fs::remove_all(folder);
}
BENCHMARK(BM_EightSessionsThroughTheCoordinator)->Iterations(3)->UseRealTime();

void BM_EightPlainWriteAndFsyncLoops(benchmark::State& state) {
  fs::path folder = makeFolder();
  std::vector<int> fds;
  for (int t = 0; t < kSessions; ++t) {
    fds.push_back(::open((folder / ("p" + std::to_string(t) + ".jsonl")).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  }
  const std::string line =
      R"({"type":"custom","id":"0123abcd","parentId":"fedc3210","timestamp":"2026-01-02T03:04:05.678Z","customType":"bench","data":{"text":"one appended line of about this size"}})"
      "\n";
  eightAtOnce(state, [&](int t, int) {
    if (::write(fds[t], line.data(), line.size()) < 0 || ::fsync(fds[t]) != 0) std::abort();
  });
  for (int fd : fds) ::close(fd);
  fs::remove_all(folder);
}
BENCHMARK(BM_EightPlainWriteAndFsyncLoops)->Iterations(3)->UseRealTime();

}  // namespace
