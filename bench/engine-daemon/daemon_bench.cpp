// The daemon as its clients meet it, each figure against its baseline in one run:
//  - `brisel health` (a process start, the secret read, Ping and the Pong's checks) vs
//    socat sending the same Ping line with the same secret to the same daemon;
//  - briseld's spawn to its first healthy answer, polled by `brisel health` every 0.25 s
//    as the app polls it, vs spawn-to-exit of `brisel --version` (the floor of a start).
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/mesh/loopback_secret.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace brisel;
namespace fs = std::filesystem;

const std::string kBin = VELINTO_BIN_DIR;

struct Daemon {
  base::testing::ScopedTempDir dir{"daemon-bench"};
  std::optional<base::process::Child> child;
  std::string address;
  fs::path db() const { return dir / "data" / "brisel.db"; }
  Daemon() {
    base::process::Options o;
    o.argv = {kBin + "/briseld", "--local-memory-only", "--db", db().string(), "--bind", "127.0.0.1:0"};
    o.env_set = {{"HOME", dir.path().string()}};
    o.env_unset = {"BRISEL_BIND", "BRISEL_DB"};
    child.emplace(*base::process::spawn(o));
    std::string out;
    while (address.empty()) {
      (void)child->read_output(std::chrono::milliseconds(100), [&](base::process::Stream, std::string_view d) {
        out.append(d);
      });
      if (auto p = out.find("{\"address\":\""); p != std::string::npos && out.find('"', p + 12) != std::string::npos)
        address = out.substr(p + 12, out.find('"', p + 12) - p - 12);
    }
  }
  ~Daemon() {
    if (child) child->terminate(std::chrono::seconds(5));
  }
};

bool run_ok(const std::vector<std::string>& argv, std::string_view input = {}) {
  base::process::Options o{.argv = argv};
  o.env_unset = {"BRISEL_BIND", "BRISEL_DB"};
  if (!input.empty()) o.stdin_mode = base::process::Stdio::pipe;
  auto r = base::process::run(o, std::chrono::seconds(10), input);
  return r && r->status.success();
}

void BM_BriselHealth(benchmark::State& state) {
  Daemon d;
  for (auto _ : state)
    if (!run_ok({kBin + "/brisel", "--db", d.db().string(), "health", "--addr", d.address}))
      state.SkipWithError("health failed");
}
BENCHMARK(BM_BriselHealth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_SocatPing(benchmark::State& state) {
  Daemon d;
  const std::string ping =
      mesh::encode_ipc_frame(records::MeshPacket(records::MeshPacket::Ping{}), mesh::read_loopback_secret(d.db()));
  for (auto _ : state)
    if (!run_ok({"socat", "-t", "5", "-", "TCP:" + d.address}, ping)) state.SkipWithError("socat failed");
}
BENCHMARK(BM_SocatPing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_BriseldSpawnToHealthy(benchmark::State& state) {
  for (auto _ : state) {
    base::testing::ScopedTempDir dir("daemon-bench-start");
    const std::string db = (dir / "data" / "brisel.db").string();
    // A port that was free a moment ago, so the poller knows where to ask.
    Daemon probe_port;
    const std::string address = probe_port.address;
    probe_port.child->terminate(std::chrono::seconds(5));
    probe_port.child.reset();
    const auto start = std::chrono::steady_clock::now();
    base::process::Options o;
    o.argv = {kBin + "/briseld", "--local-memory-only", "--db", db, "--vault", (dir / "vault").string(), "--bind",
              address};
    o.env_set = {{"HOME", dir.path().string()}};
    o.env_unset = {"BRISEL_BIND", "BRISEL_DB"};
    auto child = base::process::spawn(o);
    bool healthy = false;
    for (int i = 0; i < 20 && !healthy; ++i) {
      healthy = run_ok({kBin + "/brisel", "--db", db, "health", "--addr", address});
      if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!healthy) state.SkipWithError("never healthy");
    if (child) child->terminate(std::chrono::seconds(5));
  }
}
BENCHMARK(BM_BriseldSpawnToHealthy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_BriselVersion(benchmark::State& state) {
  for (auto _ : state)
    if (!run_ok({kBin + "/brisel", "--version"})) state.SkipWithError("version failed");
}
BENCHMARK(BM_BriselVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
