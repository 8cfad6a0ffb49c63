// The load sampler: its /proc parsers (known texts, then random and cut inputs), the rates
// between calls with scripted sources, and one real sample of this process.
#include "app/conversation/column/load_sampler.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace velinto::conversation::column {
namespace {

TEST(LoadParsers, KnownTexts) {
  EXPECT_EQ(parsePssBytes("7f00-7f10 ---p 00000000 00:00 0 [rollup]\nRss:  2048 kB\nPss:  1500 kB\n"), 1500 * 1024);
  EXPECT_FALSE(parsePssBytes("Rss: 2048 kB\n"));
  EXPECT_EQ(parseRssBytes("Name:\tvelinto\nVmRSS:\t  9876 kB\n"), 9876 * 1024);
  auto ticks = parseHostTicks("cpu  100 5 50 800 20 3 2 1 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->busy, 100u + 5 + 50 + 3 + 2 + 1);
  EXPECT_EQ(ticks->total, ticks->busy + 800 + 20);
  EXPECT_TRUE(parseHostTicks("cpu  1 2 3 4\n"));  // old kernels: four fields
  EXPECT_FALSE(parseHostTicks("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parseHostTicks("cpu  1 2 x\n"));
  auto mem = parseHostMemory("MemTotal:       16000000 kB\nMemFree: 1 kB\nMemAvailable:    4000000 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 16000000ull * 1024);
  EXPECT_EQ(mem->available, 4000000ull * 1024);
  EXPECT_FALSE(parsePssBytes("Pss: 99999999999999999999999 kB\n"));  // too large: refused, not wrapped
}

TEST(LoadParsers, RandomAndCutInputsNeverCrash) {
  const std::string real = "cpu  100 5 50 800 20 3 2 1 0 0\nMemTotal: 16 kB\nMemAvailable: 4 kB\nPss: 12 kB\nVmRSS: 9 kB\n";
  std::mt19937 rng(154);
  for (int i = 0; i < 4000; ++i) {
    std::string text = real.substr(0, rng() % (real.size() + 1));
    for (int k = rng() % 4; k > 0 && !text.empty(); --k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    parsePssBytes(text);
    parseRssBytes(text);
    parseHostTicks(text);
    parseHostMemory(text);
  }
}

// Sources whose values the test sets between calls.
struct Scripted {
  std::uint64_t cpu = 0, now = 0, busy = 0, idle = 0;
  std::uint64_t memTotalKb = 1000, memAvailableKb = 250;
  LoadSources sources() {
    LoadSources s;
    s.smapsRollup = [] { return std::optional<std::string>("Pss: 10 kB\n"); };
    s.hostStat = [this] {
      return std::optional<std::string>("cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + "\n");
    };
    s.meminfo = [this] {
      return std::optional<std::string>("MemTotal: " + std::to_string(memTotalKb) +
                                        " kB\nMemAvailable: " + std::to_string(memAvailableKb) + " kB\n");
    };
    s.processCpuNs = [this] { return cpu; };
    s.uptimeNs = [this] { return now; };
    return s;
  }
};

TEST(LoadSampler, RatesBetweenCalls) {
  Scripted in;
  in.cpu = 5'000'000;
  in.now = 1'000'000'000;
  in.busy = 100;
  in.idle = 900;
  LoadSampler sampler(in.sources());
  LoadSample first = sampler.sample();
  EXPECT_EQ(first.appCPUPercent, 0);
  EXPECT_EQ(first.macCPUPercent, 0);
  EXPECT_EQ(first.appFootprint, 10 * 1024);  // memory is real from the first call
  EXPECT_DOUBLE_EQ(first.macMemoryUsedFraction, 0.75);
  EXPECT_EQ(first.macMemoryTotal, 1000u * 1024);

  // Two cores busy for the whole second: 200 percent; the host 30 of 100 ticks busy.
  in.cpu += 2'000'000'000;
  in.now += 1'000'000'000;
  in.busy += 30;
  in.idle += 70;
  LoadSample second = sampler.sample();
  EXPECT_NEAR(second.appCPUPercent, 200, 1e-9);
  EXPECT_NEAR(second.macCPUPercent, 30, 1e-9);

  // No time passed, no ticks grew: both 0.
  LoadSample third = sampler.sample();
  EXPECT_EQ(third.appCPUPercent, 0);
  EXPECT_EQ(third.macCPUPercent, 0);

  // Busy ticks that went down (a wrapped counter): 0, and the new point is kept.
  in.busy -= 50;
  in.idle += 200;
  EXPECT_EQ(sampler.sample().macCPUPercent, 0);
  in.busy += 10;
  in.idle += 10;
  EXPECT_NEAR(sampler.sample().macCPUPercent, 50, 1e-9);
}

TEST(LoadSampler, MissingSourcesGiveZerosNotFailures) {
  LoadSampler sampler(LoadSources{});
  EXPECT_EQ(sampler.sample(), LoadSample{});
  Scripted in;
  in.memTotalKb = 0;
  LoadSampler empty(in.sources());
  EXPECT_EQ(empty.sample().macMemoryUsedFraction, 0);
}

TEST(LoadSampler, ThisProcess) {
  LoadSampler sampler;
  const LoadSample first = sampler.sample();
  EXPECT_GT(first.appFootprint, 1 << 20);
  EXPECT_GT(first.macMemoryTotal, 1u << 26);
  EXPECT_GT(first.macMemoryUsedFraction, 0);
  EXPECT_LE(first.macMemoryUsedFraction, 1);
  // Burn about 60 ms of CPU on this thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const LoadSample second = sampler.sample();
  EXPECT_GT(second.appCPUPercent, 1);  // the spin shows, however busy the machine is
  EXPECT_GE(second.macCPUPercent, 0);
  EXPECT_LE(second.macCPUPercent, 100);
}

}  // namespace
}  // namespace velinto::conversation::column
