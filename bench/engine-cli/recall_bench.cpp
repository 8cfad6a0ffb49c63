// Cold `brisel recall -q WORD` (a process start, the store opened, the hybrid search
// without an embedder) over 10,000 global memories, against a cold `sqlite3` process
// running the same FTS5 match on the same database, in one run.
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "engine/store/store.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace brisel;

struct Corpus {
  base::testing::ScopedTempDir dir{"recall-bench"};
  std::string db = (dir / "brisel.db").string();
  Corpus() {
    auto s = store::BriselStore::open(db);
    if (!s) throw std::runtime_error(s.error().message);
    if (!s->db().exec("BEGIN")) throw std::runtime_error("begin");
    for (int i = 0; i < 10000; ++i) {
      auto r = s->write_memory_in_tx("brisel://memory/topic" + std::to_string(i % 50),
                                     "note " + std::to_string(i) + " about word" + std::to_string(i % 997) +
                                         " and the build cache",
                                     {}, "bench", false);
      if (!r) throw std::runtime_error(r.error().message);
    }
    if (!s->db().exec("COMMIT")) throw std::runtime_error("commit");
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

bool run_ok(const std::vector<std::string>& argv) {
  base::process::Options o{.argv = argv};
  o.env_unset = {"BRISEL_DB", "BRISEL_BIND", "KESTRUM_EMBED_URL"};
  o.env_set = {{"BRISEL_DISABLE_LOCAL_EMBED", "1"}};
  auto r = base::process::run(o, std::chrono::seconds(30));
  return r && r->status.success() && !r->out.empty();
}

void BM_BriselRecallCold(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state)
    if (!run_ok({std::string(VELINTO_BIN_DIR) + "/brisel", "--db", c.db, "recall", "-q", "word123", "--limit", "20"}))
      state.SkipWithError("recall failed");
}
BENCHMARK(BM_BriselRecallCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_Sqlite3FtsCold(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state)
    if (!run_ok({"sqlite3", "-batch", c.db,
                 "SELECT uri, content FROM memories_fts WHERE memories_fts MATCH 'word123' ORDER BY rank LIMIT 20"}))
      state.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_Sqlite3FtsCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
