// One run gives each figure next to its baseline:
//   BM_ReadSliceAtLine1M / BM_SedSliceAtLine1M   (2,000 lines from line 1,000,000 of 1 GB)
//   BM_Edit16MiB / BM_SedInPlace16MiB            (one unique replacement)
//   BM_GrepTool / BM_RawRg, BM_FindTool / BM_RawFd (a tree of 5,000 files)
//   BM_SessionSendInto10k / BM_PlainAtomicWrite   (one message into a full inbox)
// Files are made once under $TMPDIR/velinto-native-tools-bench and reused; the 1 GB file is
// hot in the page cache for both sides.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "session_inbox.hpp"
#include "tool_dispatcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velinto::native;

const fs::path& root() {
  static const fs::path r = [] {
    fs::path p = fs::temp_directory_path() / "velinto-native-tools-bench";
    fs::create_directories(p / "home/ws");
    ::setenv("HOME", (p / "home").c_str(), 1);
    ::setenv("PI_CODING_AGENT_DIR", (p / "home/.pi/agent").c_str(), 1);
    return p;
  }();
  return r;
}

kc::Json args(const std::string& json) {
  kc::Json v;
  std::string e;
  kc::parse_json(json, v, e);
  return v;
}

ToolResult tool(const std::string& name, const std::string& json) {
  ToolCallContext call{.cwd = root() / "home/ws", .sessionId = std::string("bench-sender")};
  return NativeSessionRuntime::executeTool(name, args(json), call);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

const fs::path& bigFile() {
  static const fs::path p = [] {
    fs::path f = root() / "home/ws/big.txt";
    if (fs::exists(f) && fs::file_size(f) >= 1000ull * 1000 * 1000) return f;
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    std::string line(799, 'x');
    for (std::int64_t i = 0, written = 0; written < 1000ll * 1000 * 1000; ++i) {
      const std::string l = std::to_string(i) + " " + line + "\n";
      out << l;
      written += static_cast<std::int64_t>(l.size());
    }
    return f;
  }();
  return p;
}

void BM_ReadSliceAtLine1M(benchmark::State& state) {
  bigFile();
  for (auto _ : state) {
    ToolResult r = tool("read", R"({"path":"big.txt","offset":1000000,"limit":2000})");
    if (r.isError) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r.text);
  }
}
BENCHMARK(BM_ReadSliceAtLine1M)->Unit(benchmark::kMillisecond);

void BM_SedSliceAtLine1M(benchmark::State& state) {
  const std::string command = "sed -n '1000000,+1999p;1002000q' " + bigFile().string() + " > /dev/null";
  for (auto _ : state) shell(command);
}
BENCHMARK(BM_SedSliceAtLine1M)->Unit(benchmark::kMillisecond);

const fs::path& editFile() {
  static const fs::path p = [] {
    fs::path f = root() / "home/ws/edit.txt";
    std::string content(16 * 1024 * 1024, 'y');
    content.replace(content.size() / 2, 9, "needle-aa");
    std::ofstream(f, std::ios::binary | std::ios::trunc) << content;
    return f;
  }();
  return p;
}

void BM_Edit16MiB(benchmark::State& state) {
  editFile();
  bool forward = true;
  for (auto _ : state) {
    ToolResult r = tool("edit", forward ? R"({"path":"edit.txt","oldText":"needle-aa","newText":"needle-bb"})"
                                        : R"({"path":"edit.txt","oldText":"needle-bb","newText":"needle-aa"})");
    if (r.isError) state.SkipWithError(r.text.c_str());
    forward = !forward;
  }
}
BENCHMARK(BM_Edit16MiB)->Unit(benchmark::kMillisecond);

void BM_SedInPlace16MiB(benchmark::State& state) {
  const std::string f = editFile().string();
  bool forward = true;
  for (auto _ : state) {
    shell(forward ? "sed -i 's/needle-aa/needle-bb/' " + f : "sed -i 's/needle-bb/needle-aa/' " + f);
    forward = !forward;
  }
  shell("sed -i 's/needle-bb/needle-aa/' " + f);
}
BENCHMARK(BM_SedInPlace16MiB)->Unit(benchmark::kMillisecond);

const fs::path& tree() {
  static const fs::path p = [] {
    fs::path t = root() / "home/ws/tree";
    if (fs::exists(t / "d49/f99.txt")) return t;
    for (int d = 0; d < 50; ++d) {
      fs::create_directories(t / ("d" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        std::ofstream(t / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
            << "alpha beta\n" << (f % 10 == 0 ? "needle here\n" : "plain line\n") << std::string(400, 'z') << "\n";
      }
    }
    return t;
  }();
  return p;
}

void BM_GrepTool(benchmark::State& state) {
  tree();
  for (auto _ : state) benchmark::DoNotOptimize(tool("grep", R"({"pattern":"needle","path":"tree","limit":1000})"));
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond);

void BM_RawRg(benchmark::State& state) {
  const std::string command = "rg --line-number --no-heading --color=never -e needle " + tree().string() + " > /dev/null";
  for (auto _ : state) shell(command);
}
BENCHMARK(BM_RawRg)->Unit(benchmark::kMillisecond);

void BM_FindTool(benchmark::State& state) {
  tree();
  for (auto _ : state) benchmark::DoNotOptimize(tool("find", R"({"pattern":"*.txt","path":"tree","limit":1000})"));
}
BENCHMARK(BM_FindTool)->Unit(benchmark::kMillisecond);

void BM_RawFd(benchmark::State& state) {
  const std::string command = "fdfind --glob --color=never --hidden --print0 --max-results 1000 -- '*.txt' " + tree().string() + " > /dev/null";
  for (auto _ : state) shell(command);
}
BENCHMARK(BM_RawFd)->Unit(benchmark::kMillisecond);

// An inbox that already holds 10,000 messages, and a registry that names its session.
void fillInbox() {
  static const bool done = [] {
    const fs::path agent = root() / "home/.pi/agent";
    fs::create_directories(agent / "state");
    std::ofstream(agent / "state/pi-sessions.json")
        << R"({"version":1,"updated_at":null,"sessions":{"bench-target":{"slug":"bench-target","slug_source":"derived","cwd":"/","created_at":"x","updated_at":"x","name":null,"zuzi":null}}})";
    const fs::path messages = NativeSessionRuntime::sessionInboxDirectory("bench-target", std::nullopt) / "messages";
    for (int i = fs::exists(messages / "m9999.json") ? 10000 : 0; i < 10000; ++i) {
      std::ofstream(messages / ("m" + std::to_string(i) + ".json"))
          << R"({"id":"m)" << i << R"(","fromSessionId":"someone","requestId":"r)" << i << R"(","text":"hello","state":"queued"})" << "\n";
    }
    return true;
  }();
  (void)done;
}

void BM_SessionSendInto10k(benchmark::State& state) {
  fillInbox();
  const fs::path messages = NativeSessionRuntime::sessionInboxPath("bench-target", std::nullopt) / "messages";
  for (auto _ : state) {
    ToolResult r = tool("session_send", R"({"slug":"bench-target","text":"status update"})");
    if (r.isError) state.SkipWithError(r.text.c_str());
    state.PauseTiming();
    // Keep the inbox at 10,000 messages.
    kc::Json sent = args(r.text);
    fs::remove(messages / (kc::string_field(sent, "id", "") + ".json"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SessionSendInto10k)->Unit(benchmark::kMillisecond);

void BM_PlainAtomicWrite(benchmark::State& state) {
  const fs::path dir = root() / "plain";
  fs::create_directories(dir);
  const std::string body = R"({"id":"x","text":"status update","state":"queued"})" "\n";
  for (auto _ : state) {
    const fs::path temp = dir / "m.json.tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, body.data(), body.size()) < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    fs::rename(temp, dir / "m.json");
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(d);
    ::close(d);
  }
}
BENCHMARK(BM_PlainAtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace
