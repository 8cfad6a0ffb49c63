// Digest throughput: our portable BLAKE3 against OpenSSL's SHA-256 on the same buffers.
#include "base/digest.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string make_input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

void BM_Blake3(benchmark::State& state) {
  std::string input = make_input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::digest::blake3_bytes(input));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
  std::string input = make_input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base::digest::sha256_bytes(input));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Blake3)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
