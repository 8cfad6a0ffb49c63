// The hook's cost as a harness sees it, one process per event:
//  - PreToolUse on a plain shell command through `velinto-rt hook claude PreToolUse`
//    against the smallest Node hook (`node -e` reading stdin and printing {}); goal: faster;
//  - PostToolUse archiving a 10 MB Bash output (parse, hash, write 0600, index, bounded
//    reply) against `cp` plus `sha256sum` of the same bytes.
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

// Runs argv with stdin from `input` and stdout/stderr to /dev/null; returns the exit code.
int run(const std::vector<std::string>& args, const fs::path& input) { return run_quiet(args, input.c_str()); }

struct Scratch {
  fs::path root;
  Scratch() {
    char tmpl[] = "/tmp/velinto-rt-hook-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("PI_CODING_AGENT_DIR", (root / "agent").c_str(), 1);
    setenv("RTK_DISABLED", "1", 1);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

const std::string kRt = std::string(VELINTO_BIN_DIR) + "/velinto-rt";

fs::path pre_tool_event() {
  fs::path p = scratch().root / "pre.json";
  if (!fs::exists(p))
    std::ofstream(p) << R"({"session_id":"bench","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                     << R"("tool_input":{"command":"ls -la src","description":"List files"}})";
  return p;
}

void BM_HookPreToolUse(benchmark::State& state) {
  fs::path event = pre_tool_event();
  for (auto _ : state)
    if (run({kRt, "hook", "claude", "PreToolUse"}, event) != 0) state.SkipWithError("velinto-rt hook failed");
}
BENCHMARK(BM_HookPreToolUse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeHookBaseline(benchmark::State& state) {
  fs::path event = pre_tool_event();
  const char* script = "let d='';process.stdin.on('data',c=>d+=c).on('end',()=>console.log('{}'))";
  for (auto _ : state)
    if (run({"node", "-e", script}, event) != 0) state.SkipWithError("node is not installed");
}
BENCHMARK(BM_NodeHookBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10 MB of numbered lines as a Claude Code Bash result; each iteration is another call.
fs::path big_output() {
  fs::path raw = scratch().root / "output.txt";
  if (!fs::exists(raw)) {
    std::ofstream out(raw);
    std::string line;
    for (std::size_t size = 0, i = 0; size < 10'000'000; ++i) {
      line = "line " + std::to_string(i) + " of a long build log with some text\n";
      out << line;
      size += line.size();
    }
  }
  return raw;
}

fs::path post_tool_event(int call) {
  fs::path p = scratch().root / "post.json";
  std::ifstream in(big_output());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 20);
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::ofstream(p) << R"({"session_id":"bench","cwd":"/tmp","tool_name":"Bash","tool_use_id":"call-)" << call
                   << R"(","tool_response":{"stdout":")" << escaped << R"(","stderr":""}})";
  return p;
}

void BM_HookArchiveTenMegabytes(benchmark::State& state) {
  int call = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path event = post_tool_event(++call);
    state.ResumeTiming();
    if (run({kRt, "hook", "claude", "PostToolUse"}, event) != 0) state.SkipWithError("velinto-rt hook failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10'000'000);
}
BENCHMARK(BM_HookArchiveTenMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyAndSha256Baseline(benchmark::State& state) {
  fs::path raw = big_output();
  std::string copy = (scratch().root / "copy.txt").string();
  fs::path null_input = "/dev/null";
  for (auto _ : state)
    if (run({"sh", "-c", "cp \"$0\" \"$1\" && sha256sum \"$1\"", raw.string(), copy}, null_input) != 0)
      state.SkipWithError("cp or sha256sum failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 10'000'000);
}
BENCHMARK(BM_CopyAndSha256Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
