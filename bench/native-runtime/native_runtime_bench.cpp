// The model call's stream reader on recorded OpenAI and Anthropic streams (MB/s, events/s),
// with the npm provider clients parsing the same bytes in the same run, and an obs_recall
// grep over a 50 MB archived output.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/tests/test_support.hpp"
#include "model_call.hpp"
#include "output_bounding.hpp"
#include "testing/peers/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace peers = testbed::peers;
using namespace velinto::native;

constexpr int kEvents = 40000;
constexpr std::size_t kChunk = 64 * 1024;

// A long streamed answer with thinking, text and a tool call, as each API sends it.
const std::string& recording(bool anthropic) {
  static const std::array<std::string, 2> streams = [] {
    std::string openai, claude;
    auto chunk = [&](const std::string& delta) {
      openai += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1767225600,"model":"gpt-5","choices":[{"index":0,"delta":)" +
                delta + R"(,"finish_reason":null}]})" "\n\n";
    };
    auto event = [&](const std::string& name, const std::string& data) { claude += "event: " + name + "\ndata: " + data + "\n\n"; };
    event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})");
    event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
    for (int i = 0; i < kEvents; ++i) {
      const std::string word = "word" + std::to_string(i % 97) + " ";
      if (i < kEvents / 4) {
        chunk(R"({"reasoning_content":")" + word + R"("})");
        event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" + word + R"("}})");
      } else {
        chunk(R"({"content":")" + word + R"("})");
        if (i == kEvents / 4) {
          event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})");
          event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
        }
        event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":")" + word + R"("}})");
      }
    }
    chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}]})");
    openai += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1767225600,"model":"gpt-5","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n";
    openai += "data: [DONE]\n\n";
    event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":40000}})");
    event("message_stop", R"({"type":"message_stop"})");
    return std::array<std::string, 2>{openai, claude};
  }();
  return streams[anthropic ? 1 : 0];
}

double readOnce(bool anthropic) {
  ModelCallOptions options{.provider = "bench", .modelId = "m", .isAnthropic = anthropic};
  options.onThinkingUpdate = [](const std::string&, std::optional<std::int64_t>, bool) {};
  ModelCallHooks hooks = ModelCallHooks::system();
  const std::string& s = recording(anthropic);
  const auto started = std::chrono::steady_clock::now();
  ModelStreamReader reader(options, hooks);
  for (std::size_t at = 0; at < s.size(); at += kChunk) reader.feed(std::string_view(s).substr(at, kChunk));
  auto r = reader.end();
  benchmark::DoNotOptimize(r);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_StreamReader(benchmark::State& state) {
  const bool anthropic = state.range(0) == 1;
  for (auto _ : state) state.SetIterationTime(readOnce(anthropic));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording(anthropic).size()));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
  state.SetLabel(anthropic ? "anthropic" : "openai");
}
BENCHMARK(BM_StreamReader)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The npm client on the same bytes, and ours timed in the same run for the ratio.
void BM_SDKBaseline(benchmark::State& state) {
  const bool anthropic = state.range(0) == 1;
  auto modules = peers::node_modules();
  auto node = peers::find_node();
  if (!modules || !node) {
    state.SkipWithError("test peers missing: run scripts/bootstrap");
    return;
  }
  const fs::path file = fs::temp_directory_path() / (anthropic ? "velinto-sse-anthropic.txt" : "velinto-sse-openai.txt");
  std::ofstream(file, std::ios::binary) << recording(anthropic);
  const std::string command = node->string() + " " VELINTO_SOURCE_DIR "/bench/native-runtime/sse-sdk-baseline.mjs " +
                              modules->string() + (anthropic ? " anthropic " : " openai ") + file.string();
  double seconds = 0;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[256] = {};
    if (!pipe || !std::fgets(buffer, sizeof buffer, pipe.get())) {
      state.SkipWithError("the node baseline printed nothing");
      break;
    }
    const char* at = std::strstr(buffer, "\"seconds\":");
    seconds = at ? std::atof(at + 10) : 0;
    state.SetIterationTime(seconds > 0 ? seconds : 1e-9);
  }
  fs::remove(file);
  double ours = readOnce(anthropic);
  for (int i = 0; i < 2; ++i) ours = std::min(ours, readOnce(anthropic));
  const double mb = static_cast<double>(recording(anthropic).size()) / 1e6;
  state.counters["sdk_MBps"] = seconds > 0 ? mb / seconds : 0;
  state.counters["ours_MBps"] = mb / ours;
  state.counters["ratio_to_sdk"] = seconds > 0 ? seconds / ours : 0;
  state.SetLabel(anthropic ? "@anthropic-ai/sdk" : "openai");
}
BENCHMARK(BM_SDKBaseline)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// obs_recall with a grep over a 50 MB archived output: the model's page of matches.
void BM_ObsRecallGrep50MB(benchmark::State& state) {
  base::testing::ScopedTempDir dir("native-runtime-bench");
  const std::string id = "obs_0123456789abcdef01234567";
  auto archive = *NativeSessionRuntime::observationArchive(dir / "s.jsonl", "session-1", id);
  fs::create_directories(archive.parent_path());
  {
    std::ofstream out(archive, std::ios::binary);
    std::string line;
    for (std::size_t bytes = 0, i = 0; bytes < 50'000'000; ++i) {
      line = "2026-12-17T20:00:00Z build step " + std::to_string(i) + (i % 5000 == 0 ? " ERROR linker failed" : " ok") + "\n";
      out << line;
      bytes += line.size();
    }
  }
  for (auto _ : state) {
    auto page = NativeSessionRuntime::recallObservation(id, 1, 200, std::string("error"), dir / "s.jsonl", std::string("session-1"));
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 50'000'000);
}
BENCHMARK(BM_ObsRecallGrep50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
