// One run gives the figures and their baselines side by side:
//   BM_StoreFullIndex / BM_NativeCoreIndex   (the two indexes of the same 100 MB file)
//   BM_StoreFullIndex / BM_WcLines           (against counting lines with wc -l)
//   BM_StoreTailIndex                        (opening the newest 120 entries)
//   BM_AppendFsync                           (one durable append, lock to fsync)
// The journal is written once to $TMPDIR and reused; it is hot in the page cache for all.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.hpp"
#include "journal/session_index.hpp"
#include "session_index.hpp"
#include "session_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velinto::native;

constexpr std::int64_t kJournalBytes = 100ll * 1000 * 1000;

// A journal shaped like a long coding session: user prompts, assistant answers with tool
// calls, tool results of varied sizes, an occasional custom record.
const fs::path& journal() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "velinto-native-store-bench-100mb.jsonl";
    if (fs::exists(p) && static_cast<std::int64_t>(fs::file_size(p)) >= kJournalBytes) return p;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << R"({"cwd":"\/work\/project","id":"b1e0c2a4-0000-4000-8000-000000000001","native":true,"timestamp":"2026-01-02T03:04:05.678Z","type":"session","version":3})"
        << "\n";
    std::mt19937 rng(42);
    std::int64_t written = 0;
    std::string parent = "null";
    for (int i = 0; written < kJournalBytes; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%08x", i);
      std::string body;
      switch (i % 4) {
        case 0:
          body = R"("message":{"content":[{"text":"please look at src\/module)" + std::to_string(i) +
                 R"(.cpp and fix the failing test","type":"text"}],"role":"user","timestamp":1767323045678})";
          break;
        case 1:
          body = R"("message":{"api":"openai-completions","content":[{"text":"Reading the file.","type":"text"},{"arguments":{"path":"src\/a.cpp"},"id":"call_)" +
                 std::string(id) +
                 R"(","name":"read","type":"toolCall"}],"model":"qwen3:8b","provider":"velinto-local-ollama-11434","role":"assistant","stopReason":"toolUse","timestamp":1767323045678})";
          break;
        case 2:
          body = R"("message":{"content":[{"text":")" + std::string(200 + rng() % 6000, 'x') +
                 R"(","type":"text"}],"isError":false,"role":"toolResult","timestamp":1767323045678,"toolCallId":"call_)" +
                 std::string(id) + R"(","toolName":"read"})";
          break;
        default:
          body = R"("customType":"kestrum.work.v2","data":{"ops":[{"op":"todo","text":"step )" + std::to_string(i) + R"("}]})";
      }
      std::string type = i % 4 == 3 ? "custom" : "message";
      std::string line = R"({"id":")" + std::string(id) + R"(",)" + body + R"(,"parentId":)" + parent +
                         R"(,"timestamp":"2026-01-02T03:04:05.678Z","type":")" + type + "\"}\n";
      out << line;
      written += static_cast<std::int64_t>(line.size());
      parent = "\"" + std::string(id) + "\"";
    }
    return p;
  }();
  return path;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(journal())));
}

void BM_StoreFullIndex(benchmark::State& state) {
  const fs::path& p = journal();
  std::size_t entries = 0;
  for (auto _ : state) {
    NativeSessionStore::clearIndexCache();  // a cold index each time, not the cache
    entries = NativeSessionStore::index(p).entries.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  setBytes(state);
}
BENCHMARK(BM_StoreFullIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NativeCoreIndex(benchmark::State& state) {
  const fs::path& p = journal();
  std::size_t entries = 0;
  for (auto _ : state) {
    kc::MappedFile file;
    kc::SessionIndex index;
    kc::Error err;
    if (!kc::load_session(p.string(), file, index, err)) state.SkipWithError(err.message.c_str());
    entries = index.entries.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  setBytes(state);
}
BENCHMARK(BM_NativeCoreIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WcLines(benchmark::State& state) {
  const fs::path& p = journal();
  for (auto _ : state) {
    auto out = base::process::run({.argv = {"wc", "-l", p.string()}});
    if (!out || !out->status.success()) state.SkipWithError("wc -l failed");
  }
  setBytes(state);
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StoreTailIndex(benchmark::State& state) {
  const fs::path& p = journal();
  std::size_t entries = 0;
  for (auto _ : state) {
    NativeSessionStore::clearIndexCache();
    entries = NativeSessionStore::indexTail(p, 120).entries.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_StoreTailIndex)->Unit(benchmark::kMicrosecond);

void BM_StoreResumeAfterAppend(benchmark::State& state) {
  // The cached index of the 100 MB journal, re-read after another writer appended: only
  // the new bytes are parsed. Arg 0: the caller keeps its previous index while the new one
  // is built (the tables are copied once); arg 1: it lets go of it first (they grow in place).
  const bool dropPrevious = state.range(0) == 1;
  fs::path copy = fs::temp_directory_path() / "velinto-native-store-bench-resume.jsonl";
  fs::copy_file(journal(), copy, fs::copy_options::overwrite_existing);
  NativeSessionStore::clearIndexCache();
  auto s = NativeSessionStore::index(copy);
  int n = 0;
  for (auto _ : state) {
    {
      std::ofstream out(copy, std::ios::binary | std::ios::app);
      out << R"({"id":"z)" << ++n << R"(","parentId":null,"type":"custom","timestamp":"x"})" << "\n";
    }
    if (dropPrevious) s = IndexedSession();
    s = NativeSessionStore::index(copy);
  }
  fs::remove(copy);
}
BENCHMARK(BM_StoreResumeAfterAppend)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)->Arg(1);

void BM_AppendFsync(benchmark::State& state) {
  fs::path p = fs::temp_directory_path() / "velinto-native-store-bench-append.jsonl";
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << R"({"id":"s","type":"session","version":3})" << "\n";
  }
  NativeSessionStore::clearIndexCache();
  IndexedSession s = NativeSessionStore::index(p);
  kc::Json fields = kc::Json::object();
  kc::Json message = kc::Json::object();
  message.put("role", kc::Json::string("user"));
  message.put("content", kc::Json::string_value(std::string(300, 'x')));
  fields.put("message", message);
  for (auto _ : state) s = NativeSessionRuntime::appendEntry(std::move(s), "message", fields);
  fs::remove(p);
}
BENCHMARK(BM_AppendFsync)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
