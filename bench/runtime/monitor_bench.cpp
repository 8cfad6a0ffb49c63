// A tail monitor following a file that grows by 100,000 lines a second (one in 1,000
// matches), against `tail -F FILE | grep --line-buffered ERROR` on the same kind of file in
// the same run. Figures: the median and worst time from a matching line's write to its
// arrival (the monitor: in the thread's inbox, taken as an agent takes it; the pipeline:
// on its standard output), and the CPU seconds each watcher spent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.hpp"
#include "runtime/inbox.hpp"
#include "runtime/monitors.hpp"
#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerSecond = 100000;
constexpr int kSeconds = 3;

// Appends lines at the set rate; records when each "ERROR <n>" line was written.
std::map<int, Clock::time_point> write_lines(const fs::path& file) {
  std::map<int, Clock::time_point> written;
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  const auto start = Clock::now();
  int line = 0, error = 0;
  std::string batch;
  for (int tick = 0; tick < kSeconds * 1000; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(tick));
    batch.clear();
    std::vector<int> errors;
    for (int i = 0; i < kLinesPerSecond / 1000; ++i, ++line) {
      if (line % 1000 == 999) {
        batch += "ERROR " + std::to_string(error) + " disk quota reached\n";
        errors.push_back(error++);
      } else {
        batch += "info request " + std::to_string(line) + " served in 3 ms from cache shard 7\n";
      }
    }
    (void)!::write(fd, batch.data(), batch.size());
    for (int e : errors) written[e] = Clock::now();
  }
  ::close(fd);
  return written;
}

double cpu_seconds_of(pid_t pid) {
  auto s = base::proc::read_stat(pid);
  if (!s) return 0;
  return static_cast<double>(s->user_ticks + s->system_ticks) / static_cast<double>(base::proc::ticks_per_second());
}

void report(benchmark::State& state, std::map<int, Clock::time_point>& written,
            const std::map<int, Clock::time_point>& arrived, double cpu) {
  std::vector<double> ms;
  for (auto& [n, at] : arrived)
    if (written.count(n)) ms.push_back(std::chrono::duration<double, std::milli>(at - written[n]).count());
  std::sort(ms.begin(), ms.end());
  state.counters["events"] = static_cast<double>(written.size());
  state.counters["arrived"] = static_cast<double>(ms.size());
  state.counters["latency_p50_ms"] = ms.empty() ? -1 : ms[ms.size() / 2];
  state.counters["latency_max_ms"] = ms.empty() ? -1 : ms.back();
  state.counters["cpu_s"] = cpu;
}

int error_number(const std::string& text, std::size_t at) { return std::atoi(text.c_str() + at + 6); }

void BM_TailMonitor(benchmark::State& state) {
  char tmpl[] = "/tmp/velinto-rt-monitor-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  ::setenv("PI_CODING_AGENT_DIR", (root / "agent").c_str(), 1);
  velinto_rt::set_supervisor_executable(fs::path(VELINTO_BIN_DIR) / "velinto-rt");
  auto binding = velinto_rt::ensure_thread_for_session("claude", "bench", root.string(), std::nullopt);
  const velinto_rt::MonitorCaller caller{binding->record.thread_id, binding->record.slug};
  const fs::path file = root / "app.log";
  for (auto _ : state) {
    auto started = velinto_rt::handle_monitor_tool(
        "monitor", caller, root.string(),
        velinto_rt::json::value(velinto_rt::json::object{{"type", "tail"}, {"path", file.string()},
                                                        {"notify_on", velinto_rt::json::array{"ERROR"}}}));
    const std::string id(started->at("monitor").at("id").as_string());
    auto record = velinto_rt::load_monitor_record(*velinto_rt::monitor_dir(caller.thread_id, id));
    const pid_t supervisor = static_cast<pid_t>(record->at("supervisor").at("pid").as_int64());
    std::map<int, Clock::time_point> arrived;
    std::atomic<bool> writing{true};
    std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
    std::thread reader([&] {
      // The agent's side: take the mail as it comes.
      while (writing || arrived.size() < static_cast<std::size_t>(kSeconds * kLinesPerSecond / 1000)) {
        auto taken = velinto_rt::with_session_inbox_lock(caller.thread_id, 0);
        const auto now = Clock::now();
        if (taken)
          for (auto& m : *taken) {
            std::string text = velinto_rt::text_or(velinto_rt::member(velinto_rt::json::value(m), "text"));
            for (std::size_t at = text.find("ERROR "); at != std::string::npos; at = text.find("ERROR ", at + 6))
              arrived.emplace(error_number(text, at), now);
          }
        if (!writing && Clock::now().time_since_epoch().count() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto written = write_lines(file);
    deadline = (Clock::now() + std::chrono::seconds(5)).time_since_epoch().count();
    writing = false;
    reader.join();
    const double cpu = cpu_seconds_of(supervisor);
    (void)velinto_rt::handle_monitor_tool("monitor_kill", caller, root.string(),
                                          velinto_rt::json::value(velinto_rt::json::object{{"id", id}}));
    report(state, written, arrived, cpu);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_TailGrepPipeline(benchmark::State& state) {
  char tmpl[] = "/tmp/velinto-rt-tail-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  const fs::path file = root / "app.log";
  std::ofstream(file) << "";
  auto cpu_of_children = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    const double before = cpu_of_children();
    int out[2];
    (void)!::pipe(out);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/bin/sh", "sh", "-c", ("tail -n 0 -F '" + file.string() + "' | grep --line-buffered ERROR").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::map<int, Clock::time_point> arrived;
    std::thread reader([&] {
      std::string buffer;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        const auto now = Clock::now();
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 1);
          if (line.rfind("ERROR ", 0) == 0) arrived.emplace(error_number(line, 0), now);
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto written = write_lines(file);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader.join();
    ::close(out[0]);
    // The shell waited for tail and grep, so its usage covers the whole pipeline.
    report(state, written, arrived, cpu_of_children() - before);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

BENCHMARK(BM_TailMonitor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TailGrepPipeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
