// Interpreter throughput: 100 MB of recorded terminal output (a real shell session: long
// listings, numbers, colours, cursor moves, erases) goes through the output ring and the
// renderer's MiniTerm, and the same bytes through libvterm with its screen layer, in one
// run. Key echo: the time from writing a key to `cat` in a pseudo terminal until the echo
// is on the rendered grid.
#include "app/terminal/pty_spawn.hpp"
#include "app/terminal/terminal_renderer.hpp"

#include <benchmark/benchmark.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace velinto::terminal;

namespace {

constexpr size_t kTotal = 100u << 20;
constexpr size_t kChunk = 64u << 10;  // one read of a pseudo terminal

// A shell session recorded through our own pseudo terminal, repeated to 100 MB.
const std::string& recording() {
  static const std::string bytes = [] {
    auto ring = std::make_shared<PtyRing>(16 << 20);
    const char* script =
        "ls -la /usr/bin /usr/lib | head -3000; seq 1 20000; "
        "for i in $(seq 1 400); do printf '\\033[1;3%dmcolour %d\\033[0m \\033[K\\r\\n' $((i % 8)) $i; done; "
        "for i in $(seq 1 300); do printf '\\033[%d;%dHmove\\033[2K progress %d%%\\r' $((i % 24 + 1)) $((i % 60 + 1)) $i; done; "
        "printf '\\342\\202\\254 \\344\\275\\240\\345\\245\\275 e\\314\\201\\n'";
    auto child = spawnPty({.executable = "/bin/sh", .arguments = {"-c", script}, .surfaceId = "BENCH", .workspaceId = "BENCH"},
                          {}, ring, nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    child->observeExit([&](std::optional<int>) {
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    std::string session = ring->snapshot().bytes;
    if (session.size() < 100'000) throw std::runtime_error("the recorded session is too short");
    std::string out;
    out.reserve(kTotal + session.size());
    while (out.size() < kTotal) out += session;
    out.resize(kTotal);
    return out;
  }();
  return bytes;
}

void MiniTermThroughRing(benchmark::State& state) {
  const std::string& bytes = recording();
  for (auto _ : state) {
    auto ring = std::make_shared<PtyRing>();
    TerminalRenderer renderer(ring);
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      ring->append(bytes.data() + at, static_cast<int64_t>(std::min(kChunk, bytes.size() - at)));
      renderer.pump();
    }
    benchmark::DoNotOptimize(renderer.text());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(MiniTermThroughRing)->Unit(benchmark::kMillisecond)->Iterations(3);

void LibVTerm(benchmark::State& state) {
  const std::string& bytes = recording();
  for (auto _ : state) {
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (size_t at = 0; at < bytes.size(); at += kChunk)
      vterm_input_write(vt, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    VTermScreenCell cell;
    vterm_screen_get_cell(screen, VTermPos{0, 0}, &cell);
    benchmark::DoNotOptimize(cell);
    vterm_free(vt);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(LibVTerm)->Unit(benchmark::kMillisecond)->Iterations(3);

// Key to echo on the grid: `cat` in raw mode echoes each byte through the terminal.
void KeyEcho(benchmark::State& state) {
  auto ring = std::make_shared<PtyRing>();
  std::atomic<int64_t> arrived{0};
  PtySpawnContext context;
  context.onOutput = [&] { arrived.fetch_add(1); };
  auto child = spawnPty({.executable = "/bin/cat", .surfaceId = "BENCH", .workspaceId = "BENCH"}, context, ring, nullptr);
  TerminalRenderer renderer(ring);
  char key = 'a';
  for (auto _ : state) {
    const std::string typed(1, key);
    const int64_t before = ring->end();
    child->send(typed);
    // The view redraws when output arrives; here the "redraw" is the pump and render.
    while (ring->end() == before) std::this_thread::yield();
    renderer.pump();
    benchmark::DoNotOptimize(renderer.text());
    key = key == 'z' ? 'a' : static_cast<char>(key + 1);
  }
  child->close();
}
BENCHMARK(KeyEcho)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
