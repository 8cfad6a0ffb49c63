// Process facts read from Linux's /proc (through base::proc): the pid, parent, process
// group, names, start time and CPU time of a process.
//
//   for (int pid : base::proc::list_pids())
//     if (auto p = gpu_lock::read_process(pid)) use(p->name, p->cpu_nanoseconds);
//
// Every call reads /proc afresh; processes may come and go between calls, so a pid from
// base::proc::list_pids() may no longer be readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gpu_lock {

struct ProcessRecord {
  int pid = 0;
  int parent_pid = 0;
  int process_group = 0;
  // The kernel's command name ("comm"): the executable's file name, cut to 15 bytes.
  std::string short_name;
  // The full file name when short_name was cut and the full one can be recovered from
  // the executable link or argv[0]; otherwise short_name.
  std::string name;
  // Wall-clock start time, in seconds since the Unix epoch (10 ms resolution).
  double start_time = 0;
  // User plus system CPU time of all its threads, in nanoseconds.
  std::uint64_t cpu_nanoseconds = 0;
};

// Reads one process; nullopt when it does not exist (any more) or cannot be read.
std::optional<ProcessRecord> read_process(int pid);

// Converts `ticks` of a clock running at `numerator`/`denominator` nanoseconds per tick
// to nanoseconds, splitting quotient and remainder so that nothing overflows.
std::uint64_t ticks_to_nanoseconds(std::uint64_t ticks, std::uint64_t numerator,
                                   std::uint64_t denominator);

// Current wall-clock time in seconds since the Unix epoch, with microseconds.
double wall_clock_now();

}  // namespace gpu_lock
