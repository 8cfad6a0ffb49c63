// Hook latency of todo_update: one short velinto-rt process per update (lock, fold,
// plan, append with fsync, fold again), on ledgers of 10, 1,000 and 10,000 entries,
// alone and with 8 processes contending for the same ledger. The baseline is the
// shell idiom an agent hook might use instead: flock(1) around a jq rewrite of a JSON
// state file holding as many todos.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "run_quiet.hpp"

namespace {

namespace fs = std::filesystem;

std::string rt_binary() { return (fs::path(VELINTO_BIN_DIR) / "velinto-rt").string(); }

int run(const std::vector<std::string>& args) { return run_quiet(args); }

// One fixture per ledger size: an agent dir with a registered thread and a ledger of
// `entries` lines (a goal and entries-1 todo transactions), plus the jq state file.
struct Fixture {
  fs::path root, ledger, jq_state;
};

// Removes the fixtures' folders when the benchmark program ends.
struct Fixtures : std::map<int, Fixture> {
  ~Fixtures() {
    for (auto& [n, f] : *this) {
      std::error_code ec;
      fs::remove_all(f.root, ec);
    }
  }
};

Fixture& fixture(int entries) {
  static Fixtures fixtures;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto it = fixtures.find(entries);
  if (it != fixtures.end()) return it->second;
  Fixture f;
  char tmpl[] = "/tmp/velinto-rt-bench-XXXXXX";
  f.root = mkdtemp(tmpl);
  fs::path agent = f.root / "agent";
  fs::create_directories(agent / "state" / "work");
  fs::permissions(agent / "state" / "work", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(agent / "state" / "pi-sessions.json")
      << R"({"version":1,"updated_at":null,"sessions":{"bench":{"slug":"bench-thread","cwd":"/tmp"}}})";
  f.ledger = agent / "state" / "work" / "bench.jsonl";
  std::ofstream out(f.ledger);
  out << R"({"type":"session","version":3,"id":"bench","timestamp":"2026-01-01T00:00:00.000Z","cwd":"/tmp","ledger":"kestrum.work.thread.v1"})" << "\n";
  out << R"({"type":"custom","customType":"kestrum.work.v1","data":{"type":"goal_created","goal":{"id":"g1","objective":"bench","revision":1,"status":"active","holds":[]},"occurredAt":1},"id":"e0","parentId":null,"timestamp":"2026-01-01T00:00:00.000Z"})" << "\n";
  std::ofstream jq(f.jq_state = f.root / "state.json");
  jq << R"({"goal":{"id":"g1","objective":"bench"},"todos":[)";
  for (int i = 1; i < entries; ++i) {
    std::string id = "t" + std::to_string(i);
    out << R"({"type":"custom","customType":"kestrum.work.v2","data":{"type":"transaction","occurredAt":)" << i + 1
        << R"(,"expectedWorkRevision":)" << i << R"(,"resultingWorkRevision":)" << i + 1
        << R"(,"origin":"agent","effects":[{"type":"todo_added","item":{"id":")" << id
        << R"(","title":"task )" << i << R"(","lane":"todo","order":)" << i
        << R"(,"notes":[],"subtasks":[],"attempts":[],"goalId":"g1","executionAuthorization":"authorized","createdAt":1,"updatedAt":1},"occurredAt":)"
        << i + 1 << R"(}]},"id":"e)" << i << R"(","parentId":"e)" << i - 1
        << R"(","timestamp":"2026-01-01T00:00:00.000Z"})" << "\n";
    jq << (i > 1 ? "," : "") << R"({"id":")" << id << R"(","title":"task )" << i
       << R"(","lane":"todo","order":)" << i << R"(,"notes":[],"goalId":"g1"})";
  }
  if (entries == 1) jq << "";
  jq << "]}";
  return fixtures.emplace(entries, f).first->second;
}

void BM_todo_update_velinto_rt(benchmark::State& state) {
  int entries = static_cast<int>(state.range(0));
  Fixture& f = fixture(entries);
  setenv("PI_CODING_AGENT_DIR", (f.root / "agent").c_str(), 1);
  std::string item = "t" + std::to_string(1 + state.thread_index() % std::max(1, entries - 1));
  std::vector<std::string> args = {rt_binary(), "work", "apply", "bench", "todo_update",
                                   R"({"action":"update","item_id":")" + item + R"(","title":"renamed"})"};
  run(args);  // warm: binary and ledger in the page cache
  for (auto _ : state) {
    if (run(args) != 0) state.SkipWithError("velinto-rt failed");
  }
}

void BM_todo_update_flock_jq(benchmark::State& state) {
  int entries = static_cast<int>(state.range(0));
  Fixture& f = fixture(entries);
  std::string item = "t" + std::to_string(1 + state.thread_index() % std::max(1, entries - 1));
  std::string script = "jq -c '(.todos[] | select(.id==\"" + item +
                       "\") | .title) = \"renamed\"' '" + f.jq_state.string() + "' > '" +
                       f.jq_state.string() + ".tmp' && mv '" + f.jq_state.string() + ".tmp' '" +
                       f.jq_state.string() + "'";
  std::vector<std::string> args = {"flock", (f.jq_state.string() + ".lock"), "sh", "-c", script};
  run(args);
  for (auto _ : state) {
    if (run(args) != 0) state.SkipWithError("flock/jq failed");
  }
}

}  // namespace

BENCHMARK(BM_todo_update_velinto_rt)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_todo_update_flock_jq)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_todo_update_velinto_rt)->Arg(1000)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_todo_update_flock_jq)->Arg(1000)->Threads(8)->Unit(benchmark::kMillisecond)->UseRealTime();
