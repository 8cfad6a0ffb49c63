// Engine benchmarks. Environment knobs (all optional):
//   QX11_BENCH_THREADS  worker threads of the CPU device (default 2: the machine is shared)
//   QX11_BENCH_LAYERS   decoder layers of the production-shape pack (default 42)
//   QX11_BENCH_TOKENS   prefill tokens (default 64)
//   QX11_BENCH_DIR      where the sparse packs are written (default /tmp)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>

#include "model-server/engine/cpu_device.hpp"
#include "model-server/engine/cpu_kernels.hpp"
#include "model-server/engine/feature_engine.hpp"
#include "model-server/engine/pack.hpp"
#include "model-server/engine/tokenizer.hpp"
#include "model-server/testing/gguf_writer.hpp"
#include "model-server/testing/model_gen.hpp"

namespace {

using namespace qx11;
using testgen::Lane;

unsigned envU(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

CpuDevice& device() {
  static CpuDevice d(envU("QX11_BENCH_THREADS", 2));
  return d;
}

// Baseline: streaming read bandwidth of this machine (sum of a 1 GiB buffer), on the
// same number of threads as the kernels.
void BM_MemoryReadBandwidth(benchmark::State& state) {
  const size_t n = size_t{1} << 28;  // floats: 1 GiB
  static CpuBuffer buf(n * 4);
  float* data = buf.as<float>();
  for (size_t i = 0; i < n; i += 1024) data[i] = 1.0f;
  for (auto _ : state) {
    std::vector<float> partial(device().threads(), 0.0f);
    device().parallelFor(device().threads(), [&](size_t t0, size_t t1) {
      for (size_t t = t0; t < t1; ++t) {
        const size_t chunk = n / device().threads();
        float s = 0;
        const float* p = data + t * chunk;
        for (size_t i = 0; i < chunk; i += 8) s += p[i] + p[i + 1] + p[i + 2] + p[i + 3] + p[i + 4] + p[i + 5] + p[i + 6] + p[i + 7];
        partial[t] = s;
      }
    });
    benchmark::DoNotOptimize(partial);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n * 4));
}
BENCHMARK(BM_MemoryReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime();

// One-row GEMV over a [65536, 2048] matrix per lane: the decode-time access pattern.
struct GemvFixture {
  CpuBuffer storage;
  Qx11Tensor tensor;
  uint64_t bytes = 0;
};

GemvFixture& gemvFixture(int lane) {
  static std::map<int, std::unique_ptr<GemvFixture>> fixtures;
  auto& slot = fixtures[lane];
  if (slot) return *slot;
  slot = std::make_unique<GemvFixture>();
  const uint64_t rows = 65536, cols = 2048;
  Qx11Tensor& t = slot->tensor;
  t.rank = 2;
  t.shape = {rows, cols};
  if (lane == 0) {
    t.dtype = kDtypeBf16;
    t.encoding = kEncRaw;
    slot->bytes = rows * cols * 2;
    slot->storage = CpuBuffer(slot->bytes);
    t.offset = 0;
  } else {
    const bool q4 = lane == 2;
    const uint64_t codeBytes = rows * (q4 ? cols / 2 : cols), scaleBytes = rows * cols / 32 * 2;
    t.dtype = kDtypeU8;
    t.encoding = q4 ? kEncBlkq4 : kEncBlkq8;
    t.scaleDtype = kScaleF16;
    t.zeroPoint = q4 ? 8 : 127;
    slot->bytes = codeBytes + scaleBytes;
    slot->storage = CpuBuffer(slot->bytes + 64);
    t.codesOffset = 64;
    t.scalesOffset = 64 + codeBytes;
  }
  std::memset(slot->storage.data(), 0x11, slot->storage.size());
  return *slot;
}

void BM_Gemv(benchmark::State& state) {
  GemvFixture& f = gemvFixture(static_cast<int>(state.range(0)));
  std::vector<float> x(f.tensor.shape[1], 0.5f), y(f.tensor.shape[0]);
  for (auto _ : state) {
    gemmRows(device(), f.storage.data(), f.tensor, x.data(), 1, y.data(), y.size());
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
  state.SetLabel(state.range(0) == 0 ? "bf16" : state.range(0) == 1 ? "q8" : "q4");
}
BENCHMARK(BM_Gemv)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline per lane: one plain read of the same bytes as BM_Gemv (codes and scales, or
// the bf16 weights), split over the same threads. GEMV time / this time is the share of
// read bandwidth the kernel reaches.
void BM_GemvReadBaseline(benchmark::State& state) {
  GemvFixture& f = gemvFixture(static_cast<int>(state.range(0)));
  const uint64_t* words = reinterpret_cast<const uint64_t*>(f.storage.data());
  const size_t n = f.storage.size() / 8;
  const size_t parts = device().threads();
  std::vector<uint64_t> partial(parts);
  for (auto _ : state) {
    device().parallelFor(parts, [&](size_t t0, size_t t1) {
      for (size_t t = t0; t < t1; ++t) {
        uint64_t s[4] = {};
        const size_t b = n * t / parts, e = n * (t + 1) / parts;
        size_t i = b;
        for (; i + 4 <= e; i += 4) {
          for (int l = 0; l < 4; ++l) s[l] += words[i + l];
        }
        for (; i < e; ++i) s[0] += words[i];
        partial[t] = s[0] + s[1] + s[2] + s[3];
      }
    });
    benchmark::DoNotOptimize(partial.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bytes));
  state.SetLabel(state.range(0) == 0 ? "bf16 bytes" : state.range(0) == 1 ? "q8 bytes" : "q4 bytes");
}
BENCHMARK(BM_GemvReadBaseline)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same GEMV capped at AVX2 (the path before the AVX-512 kernel), in the same run.
void BM_GemvAvx2(benchmark::State& state) {
  qx11KernelsForceAvx2(true);
  BM_Gemv(state);
  qx11KernelsForceAvx2(false);
}
BENCHMARK(BM_GemvAvx2)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Production-shape sparse packs (zero weights: the same work as real ones).

Qx11FeatureEngine& productionEngine(Lane lane) {
  static std::map<int, std::unique_ptr<Qx11FeatureEngine>> engines;
  auto& slot = engines[static_cast<int>(lane)];
  if (slot) return *slot;
  GeometryProfile p = GeometryProfile::production();
  p.layers = envU("QX11_BENCH_LAYERS", 42);
  const char* dirEnv = std::getenv("QX11_BENCH_DIR");
  const std::filesystem::path dir = dirEnv && *dirEnv ? dirEnv : "/tmp";
  const auto path = dir / ("qx11-bench-" + std::to_string(p.layers) + "-" + testgen::laneFile(lane));
  if (!std::filesystem::exists(path)) testgen::writeSparseModelPack(path, p, lane);
  slot = std::make_unique<Qx11FeatureEngine>();
  std::vector<uint32_t> taps;
  for (uint32_t t : {14u, 21u, 28u, 35u, 42u}) {
    if (t <= p.layers) taps.push_back(t);
  }
  if (taps.empty()) taps.push_back(p.layers);
  qx11FeatureEngineInit(*slot, &device(), path.string(), taps, 1024, 512, p);
  return *slot;
}

void BM_Prefill(benchmark::State& state) {
  const Lane lane = state.range(0) == 1 ? Lane::q8 : Lane::q4;
  Qx11FeatureEngine& e = productionEngine(lane);
  const uint32_t n = envU("QX11_BENCH_TOKENS", 64);
  std::vector<uint32_t> tokens(n);
  for (uint32_t i = 0; i < n; ++i) tokens[i] = (i * 7919) % 130560;
  uint32_t next = 1;
  for (auto _ : state) {
    e.session.position = 0;
    next = qx11PrefillWide(e.prefill, e.step, tokens, true);
  }
  if (next != 0) state.SkipWithError("zero weights must give argmax 0");
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(lane == Lane::q8 ? "q8" : "q4");
}
BENCHMARK(BM_Prefill)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Decode(benchmark::State& state) {
  const Lane lane = state.range(0) == 1 ? Lane::q8 : Lane::q4;
  Qx11FeatureEngine& e = productionEngine(lane);
  e.session.position = 0;
  qx11PrefillWide(e.prefill, e.step, {1, 2, 3, 4}, false);
  uint32_t token = 5;
  for (auto _ : state) {
    if (e.session.position + 1 >= e.session.maxSeq) e.session.position = 4;
    token = qx11StepDecode(e.step, token);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(lane == Lane::q8 ? "q8" : "q4");
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Tokenizer throughput on a production-size generated tokenizer.json.
const Qx11Tokenizer& benchTokenizer() {
  static const Qx11Tokenizer* t = [] {
    const auto path = std::filesystem::temp_directory_path() / "qx11-bench-tokenizer.json";
    std::ofstream(path) << testgen::tokenizerJson(130560);
    return new Qx11Tokenizer(qx11ParseTokenizer(path.string(), 130560));
  }();
  return *t;
}

std::string benchText() {
  std::string s;
  const char* words[] = {"the ", "model ", "server ", "scores ", "decisions, ", "while ", "agents ", "work; ",
                         "12345 ", "don't ", "prefill\n", "attention ", "réseau ", "naïve "};
  testgen::Prng rng(1);
  while (s.size() < (1u << 20)) s += words[rng.next() % 14];
  return s;
}

void BM_TokenizerEncode(benchmark::State& state) {
  const auto& t = benchTokenizer();
  const std::string text = benchText();
  size_t ids = 0;
  for (auto _ : state) ids = t.encode(text, true).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_TokenizerEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: Hugging Face tokenizers.js (node) on the same tokenizer.json and text; the
// time is measured inside node around its encode loop.
void BM_TokenizerEncodeHfJs(benchmark::State& state) {
  const char* home = std::getenv("HOME");
  const std::filesystem::path lib =
      std::filesystem::path(home ? home : "") / ".cache/velinto/qx11-npm/node_modules/@huggingface/tokenizers/dist/tokenizers.mjs";
  if (!std::filesystem::exists(lib)) {
    state.SkipWithError("tokenizers.js missing: run scripts/bootstrap");
    return;
  }
  benchTokenizer();
  const auto tmp = std::filesystem::temp_directory_path();
  std::string text = benchText(), escaped = "[\"";
  for (char c : text) {
    if (c == '\n') escaped += "\\n";
    else if (c == '"' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  escaped += "\"]";
  std::ofstream(tmp / "qx11-bench-text.json") << escaped;
  for (auto _ : state) {
    const std::string cmd = "node " + std::string(VELINTO_SOURCE_DIR) + "/model-server/tests/peers/hf_tokenize.mjs " +
                            lib.string() + " " + (tmp / "qx11-bench-tokenizer.json").string() + " --bench 2 < " +
                            (tmp / "qx11-bench-text.json").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    const size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    double seconds = 0, bytes = 0;
    if (n == 0 || std::sscanf(buf, "{\"seconds\":%lf,\"bytes\":%lf}", &seconds, &bytes) != 2) {
      state.SkipWithError("node run failed");
      return;
    }
    state.SetIterationTime(seconds / 2);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TokenizerEncodeHfJs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

namespace {

// Tokens/s on the tiny generated model against llama.cpp (node-llama-cpp) on a GGUF
// export of the same weights: prefill of 128 tokens, then 32 greedy decode steps.
struct TinyRun {
  double prefillSeconds = 0, decodeSeconds = 0;
};

const std::filesystem::path& tinyDir() {
  static const std::filesystem::path dir = [] {
    const auto d = std::filesystem::temp_directory_path() / "qx11-bench-tiny";
    std::filesystem::create_directories(d);
    const auto m = testgen::MasterModel::generate(GeometryProfile::tiny(), 2026);
    testgen::writeModelDir(d, m);
    for (Lane lane : {Lane::q8, Lane::q4}) testgen::writeGguf(d / (std::string(testgen::laneFile(lane)) + ".gguf"), m, lane);
    return d;
  }();
  return dir;
}

std::vector<uint32_t> tinyPrompt() {
  std::vector<uint32_t> t(128);
  for (uint32_t i = 0; i < t.size(); ++i) t[i] = 3 + (i * 37) % 500;
  return t;
}

void BM_TinyEngine(benchmark::State& state) {
  const Lane lane = state.range(0) == 1 ? Lane::q8 : Lane::q4;
  const GeometryProfile p = GeometryProfile::tiny();
  Qx11FeatureEngine fe;
  qx11FeatureEngineInit(fe, &device(), (tinyDir() / testgen::laneFile(lane)).string(), {1}, p.ctx, 128, p);
  const auto prompt = tinyPrompt();
  double prefill = 0, decode = 0;
  for (auto _ : state) {
    fe.session.position = 0;
    uint64_t t0 = qx11NowNs();
    uint32_t token = qx11PrefillWide(fe.prefill, fe.step, prompt, true);
    prefill += (qx11NowNs() - t0) / 1e9;
    t0 = qx11NowNs();
    for (int i = 1; i < 32; ++i) token = qx11StepDecode(fe.step, token);
    decode += (qx11NowNs() - t0) / 1e9;
  }
  state.counters["prefill tok/s"] = 128.0 * state.iterations() / prefill;
  state.counters["decode tok/s"] = 31.0 * state.iterations() / decode;
  state.SetLabel(lane == Lane::q8 ? "q8" : "q4");
}
BENCHMARK(BM_TinyEngine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TinyLlamaCpp(benchmark::State& state) {
  const Lane lane = state.range(0) == 1 ? Lane::q8 : Lane::q4;
  const char* home = std::getenv("HOME");
  const std::filesystem::path lib =
      std::filesystem::path(home ? home : "") / ".cache/velinto/qx11-npm/node_modules/node-llama-cpp/dist/index.js";
  if (!std::filesystem::exists(lib)) {
    state.SkipWithError("node-llama-cpp missing: run scripts/bootstrap");
    return;
  }
  const auto prompt = tinyPrompt();
  std::string json = "[";
  for (size_t i = 0; i < prompt.size(); ++i) json += (i ? "," : "") + std::to_string(prompt[i]);
  json += "]";
  std::ofstream(tinyDir() / "prompt.json") << json;
  double prefill = 0, decode = 0;
  for (auto _ : state) {
    const std::string cmd = "node " + std::string(VELINTO_SOURCE_DIR) + "/model-server/tests/peers/llama_run.mjs " +
                            lib.string() + " " + (tinyDir() / (std::string(testgen::laneFile(lane)) + ".gguf")).string() +
                            " " + std::to_string(device().threads()) + " 32 < " + (tinyDir() / "prompt.json").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    const size_t a = out.find("\"prefillSeconds\":"), b = out.find("\"decodeSeconds\":");
    if (a == std::string::npos || b == std::string::npos) {
      state.SkipWithError("node-llama-cpp run failed");
      return;
    }
    const double ps = std::atof(out.c_str() + a + 17), ds = std::atof(out.c_str() + b + 16);
    prefill += ps;
    decode += ds;
    state.SetIterationTime(ps + ds);
  }
  state.counters["prefill tok/s"] = 128.0 * state.iterations() / prefill;
  state.counters["decode tok/s"] = 31.0 * state.iterations() / decode;
  state.SetLabel(lane == Lane::q8 ? "q8 (llama.cpp Q8_0)" : "q4 (llama.cpp Q4_0)");
}
BENCHMARK(BM_TinyLlamaCpp)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
