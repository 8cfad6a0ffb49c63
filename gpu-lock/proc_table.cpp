#include "gpu-lock/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace gpu_lock {
namespace {

// Reads a small /proc file whole; /proc files report size 0, so read until the end.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > (1u << 16)) break;  // plenty for stat and argv[0]
  }
  ::close(fd);
  return content;
}

std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

double clock_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The kernel keeps only 15 bytes of the command name. When it may have been cut, take
// the full file name from the executable link (readable for our own processes) or from
// argv[0], but only when it starts with the kernel's name, so a program cannot pose as
// another by rewriting its argv[0].
std::string full_name(int pid, const std::string& short_name) {
  constexpr size_t kCommLimit = 15;
  if (short_name.size() < kCommLimit) return short_name;
  std::string dir = "/proc/" + std::to_string(pid);
  char link[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string_view exe = base_name(std::string_view(link, static_cast<size_t>(n)));
    if (exe.substr(0, kCommLimit) == short_name) return std::string(exe);
  }
  if (auto cmdline = read_small_file(dir + "/cmdline")) {
    std::string_view argv0(cmdline->c_str());  // up to the first NUL
    std::string_view name = base_name(argv0);
    if (name.size() > kCommLimit && name.substr(0, kCommLimit) == short_name) return std::string(name);
  }
  return short_name;
}

}  // namespace

std::uint64_t ticks_to_nanoseconds(std::uint64_t ticks, std::uint64_t numerator,
                                   std::uint64_t denominator) {
  if (denominator == 0) return 0;
  return (ticks / denominator) * numerator + ((ticks % denominator) * numerator) / denominator;
}

double wall_clock_now() { return clock_seconds(CLOCK_REALTIME); }

std::optional<ProcessRecord> read_process(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;

  // "pid (comm) state ppid pgrp ...": the name may itself hold spaces and parentheses,
  // so it runs from the first "(" to the last ")".
  size_t open = stat->find('(');
  size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat->size()) {
    return std::nullopt;
  }
  ProcessRecord p;
  p.pid = pid;
  p.short_name = stat->substr(open + 1, close - open - 1);

  // Fields after the name, counted from 0 = state (field 3 of proc(5)).
  std::vector<unsigned long long> fields;
  const char* cursor = stat->c_str() + close + 2;
  for (int index = 0; index < 20 && *cursor != '\0'; ++index) {
    if (index == 0) {  // the state is a letter, not a number
      while (*cursor != '\0' && *cursor != ' ') ++cursor;
      fields.push_back(0);
    } else {
      char* end = nullptr;
      fields.push_back(std::strtoull(cursor, &end, 10));
      if (end == cursor) return std::nullopt;
      cursor = end;
    }
    while (*cursor == ' ') ++cursor;
  }
  if (fields.size() < 20) return std::nullopt;
  p.parent_pid = static_cast<int>(fields[1]);
  p.process_group = static_cast<int>(fields[2]);

  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto hz = static_cast<std::uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
  p.cpu_nanoseconds = ticks_to_nanoseconds(fields[11] + fields[12], 1000000000ull, hz);

  // The start is counted in ticks since boot (suspend included), so place it on the
  // wall clock through the boot-time clock.
  double started_since_boot = static_cast<double>(fields[19]) / static_cast<double>(hz);
  p.start_time = wall_clock_now() - (clock_seconds(CLOCK_BOOTTIME) - started_since_boot);

  p.name = full_name(pid, p.short_name);
  return p;
}

std::vector<int> list_pids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace gpu_lock
