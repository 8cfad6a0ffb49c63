// `velinto-rt outline FILE` of a 100 MB Claude Code transcript (the native core reads every
// message) against `rg -n` finding the same messages' lines in the same file, one process
// each, same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_quiet.hpp"

namespace {

namespace fs = std::filesystem;

struct Transcript {
  fs::path root, file;
  Transcript() {
    char tmpl[] = "/tmp/velinto-rt-outline-bench-XXXXXX";
    root = mkdtemp(tmpl);
    file = root / "session.jsonl";
    setenv("PI_CODING_AGENT_DIR", (root / "agent").c_str(), 1);
    std::ofstream out(file);
    const std::string filler(900, 'x');
    std::size_t bytes = 0;
    for (int i = 0; bytes < 100u * 1024 * 1024; ++i) {
      std::string user = R"({"type":"user","message":{"role":"user","content":"Question )" + std::to_string(i) + " " +
                         filler + R"("},"timestamp":"2026-01-01T00:00:00.000Z"})" "\n";
      std::string assistant = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Answer )" +
                              std::to_string(i) + " " + filler + R"("}]},"timestamp":"2026-01-01T00:00:01.000Z"})" "\n";
      out << user << assistant;
      bytes += user.size() + assistant.size();
    }
  }
  ~Transcript() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Transcript& transcript() {
  static Transcript t;
  return t;
}

void BM_OutlineOf100MB(benchmark::State& state) {
  const std::string rt = (fs::path(VELINTO_BIN_DIR) / "velinto-rt").string();
  for (auto _ : state)
    if (run_quiet({rt, "outline", transcript().file.string()}) != 0) state.SkipWithError("outline failed");
}

void BM_RgOf100MB(benchmark::State& state) {
  for (auto _ : state)
    if (run_quiet({"rg", "-n", "\"type\":\"(user|assistant)\"", transcript().file.string()}) != 0)
      state.SkipWithError("rg failed");
}

}  // namespace

BENCHMARK(BM_OutlineOf100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RgOf100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
