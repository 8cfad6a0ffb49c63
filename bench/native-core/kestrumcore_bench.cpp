// Benchmarks of the native core.
//
//   KC_BENCH_LARGE=1   index a 1 GB journal of one million entries (default: about 100 MB)
//
// BM_WorkReduceSession times the work ledger entry point on 1,000 and 10,000-entry ledgers.
// BM_IndexJournalVsWc times both the index and `wc -l` on the same file in the same run
// and reports the ratio of their speeds (goal: index_vs_wc >= 0.5).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/tests/test_support.hpp"
#include "journal/session_index.hpp"
#include "kestrumcore.h"
#include "outline/outline.hpp"

namespace {

std::string bench_dir() {
  static const base::testing::ScopedTempDir dir("kc-bench");
  return dir.path().string();
}

// A journal shaped like a real coding session: user turns, assistant turns with tool
// calls, tool results of a few hundred bytes to a few KB, and work ledger entries.
std::string write_journal(const std::string& name, std::size_t entries, std::size_t result_bytes) {
  std::string path = bench_dir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs(R"({"type":"session","version":3,"id":"bench","timestamp":"2026-01-02T03:04:05.000Z","cwd":"/work/app"})" "\n", f);
  std::mt19937 rng(1);
  static const char* kWords[] = {"int ", "return ", "value", "; ", "(x)", " {", "}", "\\n", "\\t", "\\\"q\\\"", "const "};
  std::string payload;
  while (payload.size() < result_bytes) payload += kWords[rng() % 11];
  std::string parent = "null";
  char id[32];
  for (std::size_t i = 0; i < entries; ++i) {
    std::snprintf(id, sizeof id, "%08zx", i + 1);
    std::string line;
    switch (i % 4) {
      case 0:
        line = std::string(R"({"type":"message","id":")") + id + R"(","parentId":)" + parent +
               R"(,"timestamp":"2026-01-02T03:04:05.000Z","message":{"role":"user","content":[{"type":"text","text":"Please look at src/module)" +
               std::to_string(i % 97) + R"(.c and fix the failing case"}]}})";
        break;
      case 1:
        line = std::string(R"({"type":"message","id":")") + id + R"(","parentId":)" + parent +
               R"(,"timestamp":"2026-01-02T03:04:06.000Z","message":{"role":"assistant","provider":"openai","model":"gpt-x","content":[{"type":"text","text":"Reading the file first."},{"type":"toolCall","id":"call)" +
               id + R"(","name":"read","arguments":{"path":"src/module)" + std::to_string(i % 97) + R"(.c"}}]}})";
        break;
      case 2:
        line = std::string(R"({"type":"message","id":")") + id + R"(","parentId":)" + parent +
               R"(,"timestamp":"2026-01-02T03:04:07.000Z","message":{"role":"toolResult","toolCallId":"call)" + id +
               R"(","toolName":"read","content":[{"type":"text","text":")" + payload + R"("}],"isError":false}})";
        break;
      default:
        line = std::string(R"({"type":"custom","customType":"kestrum.work.v1","id":")") + id + R"(","parentId":)" + parent +
               R"(,"timestamp":"2026-01-02T03:04:08.000Z","data":{"type":"todo_added","item":{"id":"t)" + id +
               R"(","title":"Fix case"}}})";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    parent = std::string("\"") + id + "\"";
  }
  std::fclose(f);
  return path;
}

const std::string& large_journal() {
  static const std::string path = [] {
    bool large = std::getenv("KC_BENCH_LARGE") != nullptr;
    // 1 GB / 1M entries on request; about 100 MB / 100k entries otherwise.
    return write_journal("index.jsonl", large ? 1000000 : 100000, 3000);
  }();
  return path;
}

double seconds_of_wc(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  std::string cmd = "wc -l '" + path + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_IndexJournalVsWc(benchmark::State& state) {
  const std::string& path = large_journal();
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  double index_s = 0, wc_s = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    if (!kc::load_session(path, file, index, err)) state.SkipWithError(err.message.c_str());
    entries = index.entries.size();
    index_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    wc_s += seconds_of_wc(path);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["index_MBps"] = bytes / (index_s / n) / 1e6;
  state.counters["wc_MBps"] = bytes / (wc_s / n) / 1e6;
  state.counters["index_vs_wc"] = wc_s / index_s;
  state.SetBytesProcessed(static_cast<int64_t>(bytes * n));
}
BENCHMARK(BM_IndexJournalVsWc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DisciplinePlan5000(benchmark::State& state) {
  static const std::string path = write_journal("discipline.jsonl", 5000, 3000);
  for (auto _ : state) {
    char* doc = kc_session_plan_discipline_json(path.c_str(), nullptr, R"({"regime":"cloud"})");
    benchmark::DoNotOptimize(doc);
    kc_free(doc);
  }
  state.counters["entries"] = 5000;
}
BENCHMARK(BM_DisciplinePlan5000)->Unit(benchmark::kMillisecond);

void BM_OutlineScan100MB(benchmark::State& state) {
  static const std::string path = write_journal("outline.jsonl", 100000, 3000);
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  for (auto _ : state) {
    char* doc = kc_message_outline_json(path.c_str(), "auto", 2);
    benchmark::DoNotOptimize(doc);
    kc_free(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_OutlineScan100MB)->Unit(benchmark::kMillisecond);

// A work ledger as velinto-rt writes it: a goal, then one todo transaction per entry, then
// renames of early todos (each found by id among all the others).
const std::string& work_ledger(int entries) {
  static std::map<int, std::string> paths;
  auto it = paths.find(entries);
  if (it != paths.end()) return it->second;
  std::string path = bench_dir() + "/work-" + std::to_string(entries) + ".jsonl";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs(R"({"type":"session","version":3,"id":"bench","cwd":"/tmp"})" "\n", f);
  std::fputs(R"({"type":"custom","customType":"kestrum.work.v1","data":{"type":"goal_created","goal":{"id":"g1","objective":"bench","status":"active","holds":[]},"occurredAt":1},"id":"e0","parentId":null})" "\n", f);
  const int todos = entries * 9 / 10;
  for (int i = 1; i < entries; ++i) {
    std::string effect =
        i <= todos ? R"({"type":"todo_added","item":{"id":"t)" + std::to_string(i) + R"(","title":"task","lane":"todo","order":)" +
                         std::to_string(i) + R"(,"goalId":"g1"}})"
                   : R"({"type":"todo_updated","itemId":"t)" + std::to_string(i - todos) + R"(","update":{"title":"renamed"}})";
    std::string line = R"({"type":"custom","customType":"kestrum.work.v2","data":{"type":"transaction","occurredAt":)" +
                       std::to_string(i + 1) + R"(,"expectedWorkRevision":)" + std::to_string(i) + R"(,"effects":[)" + effect +
                       R"(]},"id":"e)" + std::to_string(i) + R"(","parentId":"e)" + std::to_string(i - 1) + "\"}\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return paths.emplace(entries, path).first->second;
}

// The whole entry point that velinto-rt calls (twice) for every todo update: map, index,
// fold, reduce and write the document. velinto-rt's goal is a warm hook under 5 ms on a
// 1,000-entry ledger.
void BM_WorkReduceSession(benchmark::State& state) {
  const std::string& path = work_ledger(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    char* doc = kc_work_reduce_session_json(path.c_str());
    benchmark::DoNotOptimize(doc);
    kc_free(doc);
  }
  state.counters["entries"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WorkReduceSession)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

struct Bank {
  std::vector<float> query, rows;
  static constexpr int kCount = 100000;
  Bank() : query(256), rows(static_cast<std::size_t>(kCount) * 256) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1, 1);
    for (auto& v : query) v = d(rng);
    for (auto& v : rows) v = d(rng);
  }
};
const Bank& bank() {
  static const Bank b;
  return b;
}

void BM_Shortlist100k(benchmark::State& state) {
  const Bank& b = bank();
  for (auto _ : state) {
    char* doc = kc_psi_shortlist_json(b.query.data(), 256, b.rows.data(), static_cast<int64_t>(b.rows.size()),
                                      Bank::kCount, 10);
    benchmark::DoNotOptimize(doc);
    kc_free(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(b.rows.size() * sizeof(float) * state.iterations()));
}
BENCHMARK(BM_Shortlist100k)->Unit(benchmark::kMicrosecond);

// The baseline: one plain single-threaded OpenBLAS sgemv (bank x query) over the same data.
void BM_OpenBlasSgemv100k(benchmark::State& state) {
  const Bank& b = bank();
  openblas_set_num_threads(1);
  std::vector<float> out(Bank::kCount);
  for (auto _ : state) {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, Bank::kCount, 256, 1.0f, b.rows.data(), 256, b.query.data(), 1, 0.0f,
                out.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(b.rows.size() * sizeof(float) * state.iterations()));
}
BENCHMARK(BM_OpenBlasSgemv100k)->Unit(benchmark::kMicrosecond);

}  // namespace
