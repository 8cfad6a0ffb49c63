// One load sample (three /proc files and two clocks) against one read of /proc/self/stat.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "app/conversation/column/load_sampler.hpp"
#include "base/proc.hpp"

namespace {

void BM_LoadSample(benchmark::State& state) {
  velinto::conversation::column::LoadSampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.sample());
}
BENCHMARK(BM_LoadSample)->Unit(benchmark::kMicrosecond);

void BM_ReadProcSelfStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::proc::read_file(::getpid(), "stat"));
}
BENCHMARK(BM_ReadProcSelfStat)->Unit(benchmark::kMicrosecond);

}  // namespace
