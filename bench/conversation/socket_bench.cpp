// Opening a Pi tab: a replaying socket server sends a hello, a 1,000-entry snapshot and
// 10,000 streamed deltas. Measured: connect to the first published rows, and frames per
// second through the socket client, the stream reader and the projection, against socat
// reading the same stream from the same socket into /dev/null in the same run; then the
// latency from submit() to the prompt record arriving at the server.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/conversation/conversation_model.hpp"
#include "app/conversation/pi_socket_loader.hpp"
#include "base/asio_executor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velinto::conversation;
using Clock = std::chrono::steady_clock;

const base::Uuid kSurface = *base::Uuid::parse("0f6a2c3d-1b2e-4c5d-8e9f-a0b1c2d3e4f5");
const std::string kSurfaceText = "0F6A2C3D-1B2E-4C5D-8E9F-A0B1C2D3E4F5";
constexpr int kSnapshotEntries = 1000;
constexpr int kDeltas = 10000;

std::string replayStream(std::size_t* frames) {
  std::string s = "{\"type\":\"hello\",\"workspaceId\":\"W1\",\"surfaceId\":\"" + kSurfaceText +
                  "\",\"protocol\":3,\"sessionId\":\"s1\",\"cwd\":\"/work\",\"busy\":true}\n";
  s += "{\"type\":\"snapshot_begin\",\"historyPaging\":true,\"historyBefore\":\"e1\"}\n";
  *frames = 2;
  for (int i = 1; i <= kSnapshotEntries; ++i) {
    const bool user = i % 2 == 1;
    s += "{\"type\":\"entry\",\"entry\":{\"type\":\"message\",\"id\":\"e" + std::to_string(i) +
         "\",\"timestamp\":\"2026-12-17T10:00:00Z\",\"message\":{\"role\":\"" + (user ? "user" : "assistant") +
         "\",\"content\":[{\"type\":\"text\",\"text\":\"message number " + std::to_string(i) + " of the snapshot\"}]}}}\n";
    ++*frames;
  }
  s += "{\"type\":\"snapshot_end\"}\n";
  s += "{\"type\":\"message_start\",\"key\":\"m1\",\"message\":{\"role\":\"assistant\",\"content\":[]}}\n";
  *frames += 2;
  for (int i = 0; i < kDeltas; ++i) {
    s += "{\"type\":\"delta\",\"key\":\"m1\",\"channel\":\"text\",\"text\":\"word" + std::to_string(i) + " \"}\n";
    ++*frames;
  }
  return s;
}

// Serves the stream to every client: writes it all, then waits for the client to close.
class ReplayServer {
 public:
  // `endStream`: close the sending side after the stream (socat exits on that).
  ReplayServer(const fs::path& agent, std::string stream, bool endStream)
      : stream_(std::move(stream)), endStream_(endStream) {
    const fs::path nw = agent / "nw";
    fs::create_directories(nw);
    std::ofstream(nw / (kSurfaceText + ".token")) << "tok\n";
    path_ = (nw / (kSurfaceText + ".sock")).string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("cannot bind " + path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReplayServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  const std::string& path() const { return path_; }
  // Set when a prompt record arrives.
  std::atomic<Clock::rep> promptSeenAt{0};

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::size_t done = 0;
      while (done < stream_.size()) {
        ssize_t n = ::write(client, stream_.data() + done, stream_.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (endStream_) ::shutdown(client, SHUT_WR);
      char buffer[65536];
      std::string in;
      for (;;) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        if (in.find("\"op\":\"prompt\"") != std::string::npos && in.back() == '\n') {
          promptSeenAt = Clock::now().time_since_epoch().count();
          in.clear();
        }
      }
      ::close(client);
    }
  }
  std::string stream_;
  bool endStream_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

struct Main {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> executor = base::make_io_context_executor(io);
  std::unique_ptr<MainTimers> timers = makeMainTimers(*executor);
  template <typename F>
  void runUntil(F done) {
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::microseconds(200));
    }
  }
};

double socatSeconds(const std::string& socket) {
  const auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("socat", "socat", "-u", ("UNIX-CONNECT:" + socket).c_str(), "OPEN:/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("socat failed (is it installed?)");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path scratch() {
  fs::path dir = fs::temp_directory_path() / ("conv-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_OpenPiTab(benchmark::State& state) {
  std::size_t frames = 0;
  const fs::path agent = scratch() / "agent";
  ReplayServer server(agent, replayStream(&frames), true);
  double ours = 0, firstRows = 0, baseline = 0;
  for (auto _ : state) {
    Main main;
    ConversationModel model(*main.executor, *main.timers);
    PiSocketLoader loader(model);
    const auto start = Clock::now();
    loader.bind({kSurface, "W1", {}, 1, agent.string()}, [](std::exception_ptr) {});
    main.runUntil([&] { return model.isConnected(); });
    const double published = std::chrono::duration<double>(Clock::now() - start).count();
    main.runUntil([&] { return loader.framesApplied() >= frames; });
    const double all = std::chrono::duration<double>(Clock::now() - start).count();
    if (loader.framesApplied() < frames) state.SkipWithError("the stream did not arrive whole");
    loader.stop();
    state.SetIterationTime(all);
    ours += all;
    firstRows += published;
    baseline += socatSeconds(server.path());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["first_rows_ms"] = firstRows / n * 1000;
  state.counters["frames_per_s"] = static_cast<double>(frames) / (ours / n);
  state.counters["socat_frames_per_s"] = static_cast<double>(frames) / (baseline / n);
  state.counters["ratio_to_socat"] = baseline / ours;
}
BENCHMARK(BM_OpenPiTab)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SubmitToSocketWrite(benchmark::State& state) {
  std::size_t frames = 0;
  const fs::path agent = scratch() / "agent-submit";
  ReplayServer server(agent, replayStream(&frames), false);
  Main main;
  ConversationModel model(*main.executor, *main.timers);
  PiSocketLoader loader(model);
  loader.bind({kSurface, "W1", {}, 1, agent.string()}, [](std::exception_ptr) {});
  main.runUntil([&] { return loader.framesApplied() >= frames; });
  model.surfaceSessions.mutate([](auto& s) { s[kSurface] = "s1"; });
  for (auto _ : state) {
    server.promptSeenAt = 0;
    ConversationModel::Submission s;
    s.prompt = "run the tests";
    s.surface = kSurface;
    s.session = "s1";
    const auto start = Clock::now();
    model.submit(s, [](bool) {});
    main.runUntil([&] { return server.promptSeenAt.load() != 0; });
    const auto seen = Clock::time_point(Clock::duration(server.promptSeenAt.load()));
    state.SetIterationTime(std::chrono::duration<double>(seen - start).count());
    // The agent never answers: fail the waiter so the next submission may start.
    model.failPendingWaiters("next");
    main.runUntil([&] { return !model.sending(); });
  }
}
BENCHMARK(BM_SubmitToSocketWrite)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
