#include "gpu-lock/proc_table.hpp"

#include "base/proc.hpp"

#include <time.h>
#include <unistd.h>

#include <string_view>

namespace gpu_lock {
namespace {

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
  std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
  char link[4096];
  ssize_t n = ::readlink(exe_link.c_str(), link, sizeof link - 1);
  if (n > 0) {
    std::string_view exe = base_name(std::string_view(link, static_cast<size_t>(n)));
    if (exe.substr(0, kCommLimit) == short_name) return std::string(exe);
  }
  if (auto cmdline = base::proc::read_file(pid, "cmdline")) {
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
  auto stat = base::proc::read_stat(pid);
  if (!stat) return std::nullopt;
  ProcessRecord p;
  p.pid = pid;
  p.short_name = stat->command;
  p.parent_pid = stat->parent_pid;
  p.process_group = stat->process_group;

  const std::uint64_t hz = base::proc::ticks_per_second();
  p.cpu_nanoseconds = ticks_to_nanoseconds(stat->user_ticks + stat->system_ticks, 1000000000ull, hz);

  // The start is counted in ticks since boot (suspend included), so place it on the
  // wall clock through the boot-time clock.
  double started_since_boot = static_cast<double>(stat->start_ticks) / static_cast<double>(hz);
  p.start_time = wall_clock_now() - (clock_seconds(CLOCK_BOOTTIME) - started_since_boot);

  p.name = full_name(pid, p.short_name);
  return p;
}

}  // namespace gpu_lock
