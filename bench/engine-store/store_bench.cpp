// Memory store speed.
//  - Hybrid search and grounding over 10,000 memories (100,000 with
//    VELINTO_BENCH_STORE_100K=1), against the floor of a brute-force OpenBLAS scan of
//    every vector plus one bare FTS5 query on the same data.
//  - remember() with two writer processes at once, against two sqlite3 shells doing the
//    same number of single-row write transactions with the same PRAGMAs.
#include "base/process.hpp"
#include "engine/store/grounding.hpp"
#include "engine/store/vector_index.hpp"
#include "engine/vector/primitives.hpp"
#include "testing/fake-embedding-server/fake_embedding.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace {

using brisel::store::BriselStore;
constexpr size_t kDim = 256;

std::filesystem::path scratch_root() {
  return std::filesystem::temp_directory_path() / ("velinto-store-bench-" + std::to_string(::getpid()));
}
// Removes the benchmark's databases when the program ends.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_root(), ec);
  }
} g_cleanup;
std::filesystem::path scratch(const std::string& name) {
  auto dir = scratch_root() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

struct Corpus {
  std::unique_ptr<BriselStore> store;
  std::vector<float> matrix;  // n x kDim, the baseline's vectors
  std::vector<std::string> queries;
};

// Sentences of 6 to 16 words drawn evenly from a 5,000-word synthetic vocabulary: a
// query word then matches about 0.2% of the notes, like a content word of real notes.
std::string sentence(std::mt19937& rng) {
  static const std::vector<std::string> kWords = [] {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "tu", "sa", "vel", "dor", "pi", "zan", "qu", "ex",
                               "ol", "brin", "ta", "ne", "gra", "fo", "hul", "wy"};
    std::vector<std::string> w;
    std::mt19937 g(7);
    std::uniform_int_distribution<int> syl(0, 19), parts(2, 4);
    while (w.size() < 5000) {
      std::string word;
      for (int i = 0, n = parts(g); i < n; ++i) word += syllables[syl(g)];
      w.push_back(word);
    }
    return w;
  }();
  std::uniform_int_distribution<size_t> pick(0, kWords.size() - 1), len(6, 16);
  std::string s;
  for (size_t i = 0, n = len(rng); i < n; ++i) s += (i ? " " : "") + kWords[pick(rng)];
  return s;
}

Corpus& corpus(size_t n) {
  static std::map<size_t, Corpus> built;
  auto& c = built[n];
  if (c.store) return c;
  auto path = scratch("search-" + std::to_string(n)) / "brisel.db";
  auto opened = BriselStore::open(path);
  if (!opened) std::abort();
  c.store = std::make_unique<BriselStore>(std::move(*opened));
  auto& db = c.store->db();
  std::mt19937 rng(42);
  auto tx = db.begin();
  for (size_t i = 0; i < n; ++i) {
    std::string text = sentence(rng) + " #" + std::to_string(i);
    auto unit = brisel::vector::mrl_project_unit(fake_embedding::embed(text, kDim), kDim);
    c.matrix.insert(c.matrix.end(), unit.begin(), unit.end());
    switch (i % 3) {
      case 0: (void)db.exec("INSERT INTO project_memories(repo,content,tags,updated_at) VALUES('velinto',?1,'[]',?2)", text, static_cast<int64_t>(i)); break;
      case 1: (void)db.exec("INSERT INTO global_memories(topic,content,tags,updated_at) VALUES('global',?1,'[]',?2)", text, static_cast<int64_t>(i)); break;
      default: (void)db.exec("INSERT INTO user_memories(user_id,content,tags,updated_at) VALUES('bench',?1,'[]',?2)", text, static_cast<int64_t>(i)); break;
    }
    (void)brisel::store::upsert_memory_vector(*c.store, "bench", brisel::vector::content_sha256(text), unit, 1);
  }
  (void)tx->commit();
  for (int i = 0; i < 16; ++i) c.queries.push_back(sentence(rng).substr(0, 40));
  // Warm the search's cached view once, as a long-running daemon would have it.
  (void)brisel::store::search_memories_hybrid(*c.store, "warm", std::nullopt, 1, {});
  (void)brisel::store::cached_similarities(
      *c.store, {brisel::vector::mrl_project_unit(fake_embedding::embed("warm", kDim), kDim), "bench"}, {});
  return c;
}

size_t corpus_size(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// Times each iteration, for the median ("p50_ms") next to the mean the library reports.
class Latencies {
 public:
  void start() { began_ = std::chrono::steady_clock::now(); }
  void stop() { took_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_).count()); }
  void report(benchmark::State& state) {
    if (took_.empty()) return;
    std::nth_element(took_.begin(), took_.begin() + static_cast<std::ptrdiff_t>(took_.size() / 2), took_.end());
    state.counters["p50_ms"] = took_[took_.size() / 2];
  }

 private:
  std::chrono::steady_clock::time_point began_;
  std::vector<double> took_;
};

void BM_HybridSearch(benchmark::State& state) {
  auto& c = corpus(corpus_size(state));
  ::setenv("BRISEL_USER", "bench", 1);
  size_t i = 0;
  Latencies times;
  for (auto _ : state) {
    const auto& q = c.queries[i++ % c.queries.size()];
    brisel::store::QueryEmbedding e{brisel::vector::mrl_project_unit(fake_embedding::embed(q, kDim), kDim), "bench"};
    times.start();
    auto hits = brisel::store::search_memories_hybrid(*c.store, q, e, 10, {});
    times.stop();
    benchmark::DoNotOptimize(hits);
  }
  times.report(state);
}

// The floor: one matrix-vector product over every vector, a top-10 pick, and one
// bare FTS5 query of the same words.
void BM_BruteForceBaseline(benchmark::State& state) {
  auto& c = corpus(corpus_size(state));
  const size_t n = corpus_size(state);
  openblas_set_num_threads(1);
  std::vector<float> scores(n);
  size_t i = 0;
  Latencies times;
  for (auto _ : state) {
    const auto& q = c.queries[i++ % c.queries.size()];
    auto e = brisel::vector::mrl_project_unit(fake_embedding::embed(q, kDim), kDim);
    times.start();
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), kDim, 1.0f, c.matrix.data(), kDim, e.data(), 1, 0.0f,
                scores.data(), 1);
    std::vector<size_t> top(10);
    std::partial_sort_copy(
        scores.begin(), scores.end(), top.begin(), top.end(), [](float a, float b) { return a > b; });
    auto fts = brisel::store::build_fts_query_pub(q);
    auto st = c.store->db().prepare(
        "SELECT uri, content, bm25(memories_fts) as rank FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rank "
        "LIMIT 200");
    (void)st->bind(1, *fts);
    while (*st->step()) benchmark::DoNotOptimize(st->column_text(1));
    times.stop();
    benchmark::DoNotOptimize(top);
  }
  times.report(state);
}

void BM_Grounding(benchmark::State& state) {
  auto& c = corpus(corpus_size(state));
  size_t i = 0;
  Latencies times;
  for (auto _ : state) {
    const auto& q = c.queries[i++ % c.queries.size()];
    brisel::store::GroundingRequest req;
    req.repo = "velinto";
    req.user = "bench";
    req.task = q;
    req.budget_chars = 6000;
    brisel::store::QueryEmbedding e{brisel::vector::mrl_project_unit(fake_embedding::embed(q, kDim), kDim), "bench"};
    times.start();
    auto g = brisel::store::build_grounding(*c.store, req, e);
    times.stop();
    benchmark::DoNotOptimize(g);
  }
  times.report(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10000);
  if (const char* big = std::getenv("VELINTO_BENCH_STORE_100K"); big && std::string(big) == "1") b->Arg(100000);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_HybridSearch)->Apply(sizes);
BENCHMARK(BM_BruteForceBaseline)->Apply(sizes);
BENCHMARK(BM_Grounding)->Apply(sizes);

// ---- two writer processes ----

constexpr int kWrites = 500;

// Starts both programs at once and waits for both.
void run_pair(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  base::process::Options oa, ob;
  oa.argv = a;
  ob.argv = b;
  auto ca = base::process::spawn(oa);
  auto cb = base::process::spawn(ob);
  if (!ca || !cb) std::abort();
  for (auto* c : {&*ca, &*cb}) {
    while (c->output_open()) (void)c->read_output(std::chrono::seconds(60), [](base::process::Stream, std::string_view) {});
    auto st = c->wait_for(std::chrono::seconds(120));
    if (!st || !st->success()) std::abort();
  }
}

void BM_RememberTwoWriters(benchmark::State& state) {
  const auto writer = (std::filesystem::path(VELINTO_BIN_DIR) / "brisel_store_writer").string();
  static int round = 0;  // fresh databases in every repetition too
  for (auto _ : state) {
    auto db = scratch("writers-" + std::to_string(round++)) / "brisel.db";
    { auto s = BriselStore::open(db); }
    run_pair({writer, db.string(), "project", "velinto", "brisel", std::to_string(kWrites)},
             {writer, db.string(), "project", "velinto", "briseld", std::to_string(kWrites)});
  }
  state.SetItemsProcessed(state.iterations() * 2 * kWrites);
}

void BM_Sqlite3TwoWritersBaseline(benchmark::State& state) {
  static int round = 0;  // fresh databases in every repetition too
  auto script = [](const std::string& who) {
    // The busy timeout first: the journal mode pragma may already have to wait for the
    // other shell.
    std::string s = "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;\n";
    for (int i = 0; i < kWrites; ++i)
      s += "BEGIN IMMEDIATE; INSERT INTO notes(who, content, updated_at) VALUES('" + who + "','" + who + " note " +
           std::to_string(i) + "', strftime('%s','now')); COMMIT;\n";
    return s;
  };
  const auto scripts = scratch("sqlite3-scripts");
  std::ofstream(scripts / "brisel.sql") << script("brisel");
  std::ofstream(scripts / "briseld.sql") << script("briseld");
  for (auto _ : state) {
    auto db = scratch("sqlite3-" + std::to_string(round++)) / "plain.db";
    base::process::Options init;
    init.argv = {"sqlite3", db.string(),
                 "PRAGMA journal_mode=WAL; CREATE TABLE notes(id INTEGER PRIMARY KEY, who TEXT, content TEXT, updated_at "
                 "INTEGER, UNIQUE(who, content));"};
    init.argv[0] = base::process::find_program("sqlite3", "/usr/bin:/bin")->string();
    (void)base::process::run(init, std::chrono::seconds(10));
    run_pair({init.argv[0], db.string(), ".read " + (scripts / "brisel.sql").string()},
             {init.argv[0], db.string(), ".read " + (scripts / "briseld.sql").string()});
  }
  state.SetItemsProcessed(state.iterations() * 2 * kWrites);
}

BENCHMARK(BM_RememberTwoWriters)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sqlite3TwoWritersBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
