#include "app/conversation/column/load_sampler.hpp"

#include <charconv>
#include <ctime>
#include <unistd.h>

#include "base/proc.hpp"

namespace velinto::conversation::column {

namespace {

std::uint64_t clockNs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The number after `key` at the start of a line ("Pss:     1234 kB"), none when absent.
std::optional<std::uint64_t> fieldOf(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) {
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec != std::errc() || ptr == line.data()) return std::nullopt;
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::int64_t> kilobytes(std::optional<std::uint64_t> kb) {
  if (!kb || *kb > (static_cast<std::uint64_t>(INT64_MAX) >> 10)) return std::nullopt;
  return static_cast<std::int64_t>(*kb << 10);
}

}  // namespace

LoadSources LoadSources::system() {
  LoadSources s;
  s.smapsRollup = [] { return base::proc::read_file(::getpid(), "smaps_rollup"); };
  s.status = [] { return base::proc::read_file(::getpid(), "status"); };
  s.hostStat = [] { return base::proc::read_system_file("stat"); };
  s.meminfo = [] { return base::proc::read_system_file("meminfo"); };
  s.processCpuNs = [] { return clockNs(CLOCK_PROCESS_CPUTIME_ID); };
  s.uptimeNs = [] { return clockNs(CLOCK_MONOTONIC); };
  return s;
}

std::optional<std::int64_t> parsePssBytes(std::string_view text) { return kilobytes(fieldOf(text, "Pss:")); }
std::optional<std::int64_t> parseRssBytes(std::string_view text) { return kilobytes(fieldOf(text, "VmRSS:")); }

std::optional<HostTicks> parseHostTicks(std::string_view text) {
  if (text.substr(0, 4) != "cpu ") return std::nullopt;
  std::string_view line = text.substr(4, text.find('\n') == std::string_view::npos ? text.size() : text.find('\n') - 4);
  // user nice system idle iowait irq softirq steal: idle and iowait are idle time, the
  // rest is busy. Guest time is already inside user and nice.
  std::uint64_t v[8] = {};
  int count = 0;
  while (count < 8) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), v[count]);
    if (ec != std::errc()) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(ptr - line.data()));
    ++count;
  }
  if (count < 4) return std::nullopt;
  HostTicks t;
  t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  t.total = t.busy + v[3] + v[4];
  return t;
}

std::optional<HostMemory> parseHostMemory(std::string_view text) {
  auto total = kilobytes(fieldOf(text, "MemTotal:"));
  auto available = kilobytes(fieldOf(text, "MemAvailable:"));
  if (!total) return std::nullopt;
  HostMemory m;
  m.total = static_cast<std::uint64_t>(*total);
  m.available = available ? static_cast<std::uint64_t>(*available) : 0;
  return m;
}

LoadSample LoadSampler::sample() {
  LoadSample out;
  auto read = [](const std::function<std::optional<std::string>()>& source) -> std::optional<std::string> {
    return source ? source() : std::nullopt;
  };
  if (auto text = read(sources_.smapsRollup); text && parsePssBytes(*text)) {
    out.appFootprint = *parsePssBytes(*text);
  } else if (auto status = read(sources_.status); status && parseRssBytes(*status)) {
    out.appFootprint = *parseRssBytes(*status);
  }

  const std::uint64_t cpu = sources_.processCpuNs ? sources_.processCpuNs() : 0;
  const std::uint64_t now = sources_.uptimeNs ? sources_.uptimeNs() : 0;
  if (lastApp_ && lastApp_->at < now && cpu >= lastApp_->cpu)
    out.appCPUPercent = static_cast<double>(cpu - lastApp_->cpu) / static_cast<double>(now - lastApp_->at) * 100;
  lastApp_ = AppPoint{cpu, now};

  if (auto text = read(sources_.hostStat))
    if (auto ticks = parseHostTicks(*text)) {
      if (lastHost_ && lastHost_->total < ticks->total && ticks->busy >= lastHost_->busy)
        out.macCPUPercent = static_cast<double>(ticks->busy - lastHost_->busy) /
                            static_cast<double>(ticks->total - lastHost_->total) * 100;
      lastHost_ = *ticks;
    }

  if (auto text = read(sources_.meminfo))
    if (auto mem = parseHostMemory(*text)) {
      out.macMemoryTotal = mem->total;
      const std::uint64_t used = mem->total > mem->available ? mem->total - mem->available : 0;
      out.macMemoryUsedFraction =
          mem->total == 0 ? 0 : std::min(1.0, static_cast<double>(used) / static_cast<double>(mem->total));
    }
  return out;
}

}  // namespace velinto::conversation::column
