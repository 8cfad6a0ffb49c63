// qx11-orn as a server against its anchors, on the tiny generated model (q8 lane):
//  - /v1/orn/embed and /v1/primovane over loopback HTTP against node-llama-cpp behind a
//    node:http wrapper evaluating the same rendered prompts on a GGUF export of the same
//    weights (both sides pay one loopback round trip);
//  - mv_search over a 100,000-item bank against numpy's brute-force MaxSim on the same
//    int8 codes;
//  - start-up to the ready line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <random>
#include <thread>

#include "base/process.hpp"
#include "model-server/decision/prompt.hpp"
#include "model-server/mv/mv_index.hpp"
#include "model-server/mv/mv_search.hpp"
#include "model-server/testing/gguf_writer.hpp"
#include "model-server/testing/head_pack_gen.hpp"
#include "model-server/testing/model_gen.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qx11;

const fs::path& benchDir() {
  static const fs::path dir = [] {
    const auto d = fs::temp_directory_path() / "qx11-orn-bench";
    fs::create_directories(d);
    const auto profile = GeometryProfile::tiny();
    const auto m = testgen::MasterModel::generate(profile, 2026);
    testgen::writeModelDir(d / "model", m);
    testgen::writeGguf(d / "model" / "text-q8.bin.gguf", m, testgen::Lane::q8);
    auto spec = testgen::headPackSpec(profile.serverTaps, profile.hidden, 11);
    spec.digests = testgen::manifestDigests(d / "model");
    testgen::writeHeadPack(d / "heads", spec);
    return d;
  }();
  return dir;
}

uint16_t portOf(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(line.c_str() + at + key.size()));
}

std::string post(uint16_t port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t at = in.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : in.substr(at + 4);
}

// A child that prints one JSON line when it is ready.
struct Peer {
  std::optional<base::process::Child> child;
  std::string ready;
  explicit Peer(std::vector<std::string> argv) {
    auto c = base::process::spawn({.argv = std::move(argv)});
    if (!c) return;
    child.emplace(std::move(*c));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ready.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto more = child->read_output(std::chrono::milliseconds(100), [&](base::process::Stream s, std::string_view d) {
        if (s == base::process::Stream::out) ready.append(d);
      });
      if (!more || !*more) break;
    }
  }
  ~Peer() {
    if (child) child->terminate(std::chrono::milliseconds(500));
  }
};

std::vector<std::string> ornArgs() {
  return {std::string(VELINTO_BIN_DIR) + "/qx11-orn", "--geometry-profile", "tiny", "--model-dir",
          (benchDir() / "model").string(), "--head-dir", (benchDir() / "heads").string(), "--lane", "q8",
          "--ctx", "1024", "--block-rows", "256", "--port", "0"};
}

// Started once and stopped when the benchmark process exits (static destructors).
Peer& orn() {
  static std::unique_ptr<Peer> peer = [] {
    auto args = ornArgs();
    // A free port: bind 0, read it, release it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    args.back() = std::to_string(ntohs(sa.sin_port));
    return std::make_unique<Peer>(args);
  }();
  return *peer;
}

Peer* llamaWrapper() {
  static std::unique_ptr<Peer> peer = []() -> std::unique_ptr<Peer> {
    const char* home = std::getenv("HOME");
    const fs::path lib = fs::path(home ? home : "") / ".cache/velinto/qx11-npm/node_modules/node-llama-cpp/dist/index.js";
    if (!fs::exists(lib)) return nullptr;
    return std::make_unique<Peer>(std::vector<std::string>{
        "node", std::string(VELINTO_SOURCE_DIR) + "/model-server/tests/peers/llama_server.mjs", lib.string(),
        (benchDir() / "model" / "text-q8.bin.gguf").string(),
        std::to_string(std::max(1u, std::thread::hardware_concurrency()))});
  }();
  return peer.get();
}

std::string uniqueText(uint64_t i) {
  return "review the change number " + std::to_string(i) + " and tell whether the tests cover the failing path";
}

void BM_OrnEmbed(benchmark::State& state) {
  const uint16_t port = portOf(orn().ready, "127.0.0.1:");
  if (port == 0) return state.SkipWithError("qx11-orn did not start");
  uint64_t i = 0, tokens = 0;
  for (auto _ : state) {
    const std::string reply = post(port, "/v1/orn/embed", json::serialize(json::object{{"texts", json::array{uniqueText(i++)}}, {"tower", "phi"}}));
    tokens += json::parse(reply).at("usage").at("input_tokens").to_number<uint64_t>();
  }
  state.counters["prompt tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrnEmbed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_LlamaEmbedWrapper(benchmark::State& state) {
  Peer* w = llamaWrapper();
  const uint16_t port = w ? portOf(w->ready, "\"port\":") : 0;
  if (port == 0) return state.SkipWithError("node-llama-cpp wrapper missing: run scripts/bootstrap");
  uint64_t i = 0, tokens = 0;
  for (auto _ : state) {
    const std::string text = orn::renderDescriptor(uniqueText(i), uniqueText(i));
    ++i;
    const std::string reply = post(port, "/embed", json::serialize(json::object{{"texts", json::array{text}}}));
    tokens += json::parse(reply).at("tokens").to_number<uint64_t>();
  }
  state.counters["prompt tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LlamaEmbedWrapper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

std::string primovaneRequest(uint64_t i) {
  return json::serialize(json::object{
      {"state", uniqueText(i)},
      {"questions", json::object{{"covered", json::object{{"type", "bool"}, {"instructions", "Do the tests cover it?"}}}}}});
}

void BM_OrnPrimovane(benchmark::State& state) {
  const uint16_t port = portOf(orn().ready, "127.0.0.1:");
  if (port == 0) return state.SkipWithError("qx11-orn did not start");
  uint64_t i = 1000, tokens = 0;
  for (auto _ : state) {
    const std::string reply = post(port, "/v1/primovane", primovaneRequest(i++));
    tokens += json::parse(reply).at("usage").at("input_tokens").to_number<uint64_t>();
  }
  state.counters["prompt tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OrnPrimovane)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// The same request's prompts evaluated by llama.cpp: the state prompt with its question
// and the two option prompts, each from an empty sequence.
void BM_LlamaPrimovaneWrapper(benchmark::State& state) {
  Peer* w = llamaWrapper();
  const uint16_t port = w ? portOf(w->ready, "\"port\":") : 0;
  if (port == 0) return state.SkipWithError("node-llama-cpp wrapper missing: run scripts/bootstrap");
  uint64_t i = 1000, tokens = 0;
  for (auto _ : state) {
    orn::OrnRenderQuestion q{"covered", "Do the tests cover it?", {{"false", "false"}, {"true", "true"}}};
    const std::string prompts[3] = {orn::renderPrompt(uniqueText(i++), &q), orn::renderDescriptor("false", "false"),
                                    orn::renderDescriptor("true", "true")};
    for (const auto& p : prompts) {
      const std::string reply = post(port, "/eval", json::serialize(json::object{{"text", p}}));
      tokens += json::parse(reply).at("tokens").to_number<uint64_t>();
    }
  }
  state.counters["prompt tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LlamaPrimovaneWrapper)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_OrnStartupToReady(benchmark::State& state) {
  benchDir();
  for (auto _ : state) {
    auto args = ornArgs();
    args.back() = "8";  // any port: the process is stopped right after its ready line
    args.push_back("--stdio");
    Peer p(args);
    if (p.ready.find("\"ready\":true") == std::string::npos) return state.SkipWithError("no ready line");
  }
}
BENCHMARK(BM_OrnStartupToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---------------------------------------------------------------- mv_search

struct BigBank {
  qx11_mv::Qx11MvBank bank;
  std::vector<float> query, weights;
  fs::path file;
};

BigBank& bigBank() {
  static BigBank* b = [] {
    auto* out = new BigBank;
    std::mt19937_64 rng(100000);
    std::normal_distribution<float> normal;
    constexpr uint32_t kItems = 100000, kTokens = 8;
    std::vector<float> tokens(kTokens * 64);
    qx11_mv::Qx11MvRecord record;
    for (uint32_t i = 0; i < kItems; ++i) {
      for (float& x : tokens) x = normal(rng);
      for (uint32_t t = 0; t < kTokens; ++t) qx11_mv::unitNormalise(tokens.data() + t * 64, 64);
      qx11_mv::buildMvRecord(tokens.data(), kTokens, 128, qx11_mv::Qx11MvModality::text, nullptr, record);
      out->bank.appendOwned(std::to_string(i), record, kTokens);
    }
    out->query.resize(8 * 64);
    for (float& x : out->query) x = normal(rng);
    for (uint32_t t = 0; t < 8; ++t) qx11_mv::unitNormalise(out->query.data() + t * 64, 64);
    out->weights.assign(8, 1.0f);
    out->file = benchDir() / "bank100k.mv";
    std::string error;
    out->bank.saveFile(out->file.string(), error);
    return out;
  }();
  return *b;
}

void BM_MvSearch100k(benchmark::State& state) {
  BigBank& b = bigBank();
  std::vector<qx11_mv::Qx11MvSearchHit> hits;
  for (auto _ : state) {
    qx11_mv::searchBank(b.bank, b.query.data(), b.weights.data(), 8, 10, 5000, 1000, 0.38f, 2.5f, hits, nullptr);
    benchmark::DoNotOptimize(hits.data());
  }
}
BENCHMARK(BM_MvSearch100k)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* kNumpyMaxSim = R"PY(
import sys, time, json
import numpy as np
path, qpath = sys.argv[1], sys.argv[2]
raw = np.memmap(path, dtype=np.uint8, mode="r")
n = int(np.frombuffer(raw[20:24].tobytes(), dtype="<u4")[0])
codes_off = int(np.frombuffer(raw[40:48].tobytes(), dtype="<u8")[0])
codes = np.asarray(raw[codes_off:codes_off + n * 8192]).view(np.int8).reshape(n, 128, 64)[:, :8, :].astype(np.int32)
flat = np.ascontiguousarray(codes.reshape(n * 8, 64))
q = np.fromfile(qpath, dtype="<f4").reshape(-1, 64)
qc = np.clip(np.round(q * np.float32(127)), -127, 127).astype(np.int32)
runs = []
for _ in range(3):
    t0 = time.perf_counter()
    g = (qc @ flat.T).reshape(len(qc), n, 8).max(axis=2) / 16129.0
    s = (g + 2.5 * np.maximum(0, g - 0.38)).sum(axis=0) / len(qc)
    top = np.argpartition(-s, 10)[:10]
    runs.append(time.perf_counter() - t0)
print(json.dumps({"seconds": min(runs)}))
)PY";

void BM_NumpyMaxSim100k(benchmark::State& state) {
  BigBank& b = bigBank();
  std::ofstream(benchDir() / "query.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(b.query.data()), static_cast<std::streamsize>(b.query.size() * 4));
  std::ofstream(benchDir() / "maxsim.py") << kNumpyMaxSim;
  for (auto _ : state) {
    auto r = base::process::run({.argv = {"/usr/bin/python3", (benchDir() / "maxsim.py").string(), b.file.string(),
                                          (benchDir() / "query.f32").string()}},
                                std::chrono::seconds(300));
    if (!r || r->status.code != 0) return state.SkipWithError("numpy run failed");
    state.SetIterationTime(json::parse(r->out).at("seconds").to_number<double>());
  }
}
BENCHMARK(BM_NumpyMaxSim100k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
