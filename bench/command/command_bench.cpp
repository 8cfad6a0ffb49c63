// Command.run of /bin/true against the bare spawn it is built on, and one telemetry
// snapshot of a tab holding 1,000 sleeping processes against ps listing every process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/command/command_runner.hpp"
#include "app/command/telemetry.hpp"
#include "base/process.hpp"

extern char** environ;

namespace {

using namespace velinto::command;

void BM_PosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandRunTrue(benchmark::State& state) {
  RunOptions options;
  options.environment = Environment{{"PATH", "/usr/bin:/bin"}};
  for (auto _ : state) benchmark::DoNotOptimize(run("/bin/true", {}, options));
}
BENCHMARK(BM_CommandRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tab whose root shell holds 1,000 sleeping children.
struct Sleepers {
  Sleepers() {
    auto spawned = base::process::spawn({.argv = {"/bin/bash", "-c", "for i in $(seq 1000); do sleep 600 & done; wait"},
                                         .stdout_mode = base::process::Stdio::null,
                                         .stderr_mode = base::process::Stdio::null});
    if (spawned) root.emplace(std::move(*spawned));
    for (int tries = 0; tries < 200 && root; ++tries) {
      auto snapshot = zuzi::telemetry(roots(), {}, std::nullopt);
      auto it = snapshot.surfaces.begin();
      if (it != snapshot.surfaces.end() && it->second.processCount >= 1001) break;
      usleep(100000);
    }
  }
  std::map<base::Uuid, zuzi::OwnedPtyRoot> roots() const {
    return {{*base::Uuid::parse("11111111-1111-4111-8111-111111111111"),
             {*base::Uuid::parse("22222222-2222-4222-8222-222222222222"), root ? root->pid() : 0}}};
  }
  std::optional<base::process::Child> root;
};

Sleepers& sleepers() {
  static Sleepers value;
  return value;
}

void BM_TelemetrySnapshot1000(benchmark::State& state) {
  auto roots = sleepers().roots();
  int count = 0;
  for (auto _ : state) {
    auto snapshot = zuzi::telemetry(roots, {}, std::nullopt);
    count = snapshot.surfaces.empty() ? 0 : snapshot.surfaces.begin()->second.processCount;
  }
  state.counters["processes"] = count;
}
BENCHMARK(BM_TelemetrySnapshot1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsListing1000(benchmark::State& state) {
  (void)sleepers();
  char a0[] = "/usr/bin/ps", a1[] = "-eo", a2[] = "pid,ppid,rss,pcpu,args";
  char* argv[] = {a0, a1, a2, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PsListing1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
