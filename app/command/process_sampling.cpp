#include "app/command/process_sampling.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "app/command/command_runner.hpp"
#include "app/command/process_inspection.hpp"
#include "app/command/search_paths.hpp"
#include "base/proc.hpp"

namespace velinto::command::zuzi {

namespace {

struct CpuSample {
  std::int64_t startSec;
  std::uint64_t cpuNs;
  std::uint64_t wallNs;
};

struct CpuHistory {
  std::mutex mutex;
  std::map<int, CpuSample> samples;
};
CpuHistory& cpuHistory() {
  static CpuHistory history;
  return history;
}

constexpr std::uint64_t kMinimumInterval = 50'000'000;
constexpr std::uint64_t kHistoryAge = 60'000'000'000;
constexpr double kCpuCap = 1600;

std::optional<std::string> readSmall(const std::string& path, std::size_t limit = 1 << 16) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    ssize_t n = ::read(fd, out.data() + used, limit - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

// A "Name:   1234 kB" line of a /proc status-like file, in bytes.
std::optional<std::int64_t> kilobytesField(const std::string& text, std::string_view field) {
  std::size_t at = text.rfind(std::string("\n") + std::string(field), std::string::npos);
  if (at == std::string::npos) {
    if (text.compare(0, field.size(), field) != 0) return std::nullopt;
    at = 0;
  } else {
    at += 1;
  }
  return static_cast<std::int64_t>(std::strtoll(text.c_str() + at + field.size(), nullptr, 10)) * 1024;
}

}  // namespace

std::vector<int> allPids() {
  std::vector<int> out;
  for (pid_t pid : base::proc::list_pids())
    if (pid > 0) out.push_back(pid);
  return out;
}

std::uint64_t monotonicNowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

CpuReading sampleCpuPercent(int pid, std::int64_t startSec, std::uint64_t cpuNs, std::uint64_t nowNs) {
  auto& history = cpuHistory();
  std::lock_guard lock(history.mutex);
  if (history.samples.size() >= 513) {
    std::erase_if(history.samples, [&](const auto& entry) {
      const auto wall = entry.second.wallNs;
      return !(wall <= nowNs && nowNs - wall <= kHistoryAge);
    });
  }
  std::optional<CpuSample> previous;
  if (auto it = history.samples.find(pid); it != history.samples.end()) previous = it->second;
  history.samples[pid] = CpuSample{startSec, cpuNs, nowNs};
  if (!previous || previous->startSec != startSec || previous->wallNs >= nowNs) return {};
  const std::uint64_t elapsed = nowNs - previous->wallNs;
  if (elapsed < kMinimumInterval) return {};
  const std::uint64_t used = cpuNs >= previous->cpuNs ? cpuNs - previous->cpuNs : 0;
  double percent = static_cast<double>(used) / static_cast<double>(elapsed) * 100.0;
  if (percent < 0) percent = 0;
  if (percent > kCpuCap) percent = kCpuCap;
  return {percent, true};
}

ProcessUsage processUsage(int pid, std::int64_t startSec, std::uint64_t nowNs) {
  auto facts = readProcessFacts(pid);
  if (!facts || facts->startSec != startSec) return {};
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessUsage usage;
  if (auto statm = readSmall(dir + "/statm", 256)) {
    long long size = 0, resident = 0;
    if (std::sscanf(statm->c_str(), "%lld %lld", &size, &resident) == 2)
      usage.residentBytes = resident * static_cast<long long>(::sysconf(_SC_PAGESIZE));
  }
  usage.memoryBytes = usage.residentBytes;
  if (auto rollup = readSmall(dir + "/smaps_rollup", 4096))
    if (auto pss = kilobytesField(*rollup, "Pss:")) usage.memoryBytes = *pss;
  const std::uint64_t hz = base::proc::ticks_per_second();
  const std::uint64_t cpuNs = facts->cpuTicks / hz * 1'000'000'000ull + facts->cpuTicks % hz * 1'000'000'000ull / hz;
  auto cpu = sampleCpuPercent(pid, startSec, cpuNs, nowNs);
  usage.cpuPercent = cpu.cpuPercent;
  usage.cpuKnown = cpu.cpuKnown;
  return usage;
}

GpuTelemetry readGpuTelemetry() {
  GpuTelemetry out;
  struct stat st {};
  if (::stat("/dev/dri", &st) != 0) return out;  // no GPU device on this machine
  for (int pid : allPids()) {
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256];
      ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
      if (n > 9 && std::string_view(target, 9) == "/dev/dri/") {
        out.clientPids.insert(pid);
        break;
      }
    }
    ::closedir(dir);
  }
  return out;
}

GpuLockStatus parseGpuLockStatus(const std::string& text) {
  std::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return {};
  const auto& object = value.get_object();
  auto* locked = object.if_contains("locked");
  if (!locked || !locked->is_bool() || !locked->get_bool()) return {};
  auto pid = [&](const char* key) -> std::optional<int> {
    auto* v = object.if_contains(key);
    if (!v || !v->is_int64()) return std::nullopt;
    return static_cast<int>(v->get_int64());
  };
  return {pid("holder_pid"), pid("active_pid")};
}

GpuLockStatus gpuLockStatus() {
  const char* configured = std::getenv("KESTRUM_GPU_LOCK");
  const std::string lockPath = configured && *configured ? configured : "/tmp/kestrum-gpu.lock";
  struct stat st {};
  if (::stat(lockPath.c_str(), &st) != 0 || st.st_size <= 0) return {};
  try {
    auto tool = locate("kestrum-gpu-lock");
    RunOptions options;
    options.timeout = 3;
    options.retainFailureOutput = false;
    return parseGpuLockStatus(run(tool, {"status"}, options));
  } catch (...) {
    return {};
  }
}

}  // namespace velinto::command::zuzi
