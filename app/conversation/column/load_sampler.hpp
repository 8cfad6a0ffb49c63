// LoadSampler: how heavily the app and the whole machine are loaded, for the load card:
// the app's memory (PSS from /proc/self/smaps_rollup, else its resident size), the app's
// CPU use (CLOCK_PROCESS_CPUTIME_ID), the machine's CPU use (/proc/stat) and its memory in
// use (/proc/meminfo). CPU figures are rates since the sampler's previous call, so a new
// sampler reports 0 for both on its first call.
//
//   LoadSampler sampler;
//   sampler.sample();                       // primes the rates
//   LoadSample now = sampler.sample();      // every 2 seconds
//
// One caller per sampler; a call reads three small /proc files and never fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velinto::conversation::column {

struct LoadSample {
  std::int64_t appFootprint = 0;       // bytes
  double appCPUPercent = 0;            // of one core; above 100 on several
  double macCPUPercent = 0;            // 0 to 100, the whole machine
  double macMemoryUsedFraction = 0;    // 0 to 1
  std::uint64_t macMemoryTotal = 0;    // bytes
  bool operator==(const LoadSample&) const = default;
};

// Where the sampler reads from; tests replace single sources.
struct LoadSources {
  std::function<std::optional<std::string>()> smapsRollup, status, hostStat, meminfo;
  std::function<std::uint64_t()> processCpuNs, uptimeNs;
  static LoadSources system();
};

// Parsers of the /proc texts; none on malformed text.
std::optional<std::int64_t> parsePssBytes(std::string_view smapsRollup);  // "Pss:" kB
std::optional<std::int64_t> parseRssBytes(std::string_view status);       // "VmRSS:" kB
struct HostTicks {
  std::uint64_t busy = 0, total = 0;
};
std::optional<HostTicks> parseHostTicks(std::string_view stat);  // the "cpu " line
struct HostMemory {
  std::uint64_t total = 0, available = 0;  // bytes
};
std::optional<HostMemory> parseHostMemory(std::string_view meminfo);

class LoadSampler {
 public:
  explicit LoadSampler(LoadSources sources = LoadSources::system()) : sources_(std::move(sources)) {}
  LoadSample sample();

 private:
  struct AppPoint {
    std::uint64_t cpu, at;
  };
  LoadSources sources_;
  std::optional<AppPoint> lastApp_;
  std::optional<HostTicks> lastHost_;
};

}  // namespace velinto::conversation::column
