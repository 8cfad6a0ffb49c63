// Agent executors: the line framer's throughput on a recorded 50,000-frame ACP stream
// (against the ACP SDK's parser on the same bytes), and spawn-to-sessionReady of each
// client against its real agent.
//
//   build/dev/bin/velinto_agents_bench
//   The "ratio_to_node_sdk" counter is our framer+parse MB/s over the SDK's MB/s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/agents/acp_client.hpp"
#include "app/agents/claude_code_client.hpp"
#include "app/agents/codex_app_server_client.hpp"
#include "app/agents/harness_security.hpp"
#include "app/agents/json_read.hpp"
#include "app/agents/line_framer.hpp"
#include "app/agents/transport.hpp"
#include "testing/peers/peers.hpp"

namespace {

using namespace velinto::agents;
namespace fs = std::filesystem;
namespace peers = testbed::peers;

// Frames in the shapes a real claude-code-acp turn writes (text chunks, tool calls and
// their updates, commands, the prompt result), cycled to 50,000 lines.
const char* const kRecordedShapes[] = {
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi from the fake model. "}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"tool_call","toolCallId":"toolu_01HXq3","title":"Terminal","kind":"execute","status":"pending","rawInput":{},"content":[],"locations":[]}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"tool_call_update","toolCallId":"toolu_01HXq3","title":"`echo hi`","kind":"execute","rawInput":{"command":"echo hi","description":"Print hi"},"_meta":{"claudeCode":{"toolName":"Bash"}}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"tool_call_update","toolCallId":"toolu_01HXq3","status":"completed","rawOutput":"hi","content":[{"type":"content","content":{"type":"text","text":"```console\nhi\n```"}}],"_meta":{"claudeCode":{"toolResponse":{"stdout":"hi","stderr":"","interrupted":false}}}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Let me look at the failing test first."}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"plan","entries":[{"content":"Read the test","status":"completed","priority":"high"},{"content":"Fix the parser","status":"in_progress","priority":"high"},{"content":"Run the suite","status":"pending","priority":"medium"}]}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"f204a4b1-7c1e-4f7a-9a57-0d6f4f0e2b11","update":{"sessionUpdate":"usage_update","used":18342,"size":200000,"cost":{"amount":0.0421,"currency":"USD"}}}})",
    R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn","usage":{"inputTokens":1203,"outputTokens":88,"cachedReadTokens":17000,"totalTokens":18291}}})",
};

const std::string& recordedStream() {
  static const std::string stream = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) (s += kRecordedShapes[i % std::size(kRecordedShapes)]) += '\n';
    return s;
  }();
  return stream;
}

constexpr size_t kChunk = 64 * 1024;

void BM_LineFramer(benchmark::State& state) {
  const std::string& stream = recordedStream();
  size_t lines = 0;
  for (auto _ : state) {
    LineFramer framer(64 << 20);
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      framer.append(std::string_view(stream).substr(at, kChunk));
      while (auto line = framer.nextLine()) lines += !line->empty();
    }
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] = 50000;
}
BENCHMARK(BM_LineFramer)->Unit(benchmark::kMillisecond);

// The SDK's stream both splits and parses, so our comparable figure parses every line too.
void BM_LineFramerAndParse(benchmark::State& state) {
  const std::string& stream = recordedStream();
  size_t objects = 0;
  for (auto _ : state) {
    LineFramer framer(64 << 20);
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      framer.append(std::string_view(stream).substr(at, kChunk));
      while (auto line = framer.nextLine()) objects += json::parseObject(*line).has_value();
    }
  }
  if (objects != static_cast<size_t>(state.iterations()) * 50000) state.SkipWithError("a frame did not parse");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LineFramerAndParse)->Unit(benchmark::kMillisecond);

// The Node ACP SDK on the same bytes, measured inside node (start-up excluded).
void BM_NodeACPSDKBaseline(benchmark::State& state) {
  auto modules = peers::node_modules();
  auto node = peers::find_node();
  if (!modules || !node) {
    state.SkipWithError("test peers missing: run scripts/bootstrap");
    return;
  }
  const fs::path file = fs::temp_directory_path() / "velinto-agents-bench-stream.ndjson";
  std::ofstream(file, std::ios::binary) << recordedStream();
  const std::string command = node->string() + " " + VELINTO_SOURCE_DIR "/bench/agents/ndjson-sdk-baseline.mjs " +
                              modules->string() + " " + file.string();
  double seconds = 0;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buffer[256] = {};
    if (!pipe || !std::fgets(buffer, sizeof buffer, pipe.get())) {
      state.SkipWithError("the node baseline printed nothing");
      break;
    }
    auto parsed = json::parseObject(buffer);
    seconds = parsed ? json::numberAt(*parsed, "seconds").value_or(0) : 0;
    state.SetIterationTime(seconds);
  }
  fs::remove(file);
  const double mb = static_cast<double>(recordedStream().size()) / 1e6;
  state.counters["node_sdk_MBps"] = seconds > 0 ? mb / seconds : 0;
  // Our framer+parse on the same bytes, timed here so the ratio comes out of one run.
  LineFramer framer(64 << 20);
  const auto started = std::chrono::steady_clock::now();
  size_t objects = 0;
  const std::string& stream = recordedStream();
  for (size_t at = 0; at < stream.size(); at += kChunk) {
    framer.append(std::string_view(stream).substr(at, kChunk));
    while (auto line = framer.nextLine()) objects += json::parseObject(*line).has_value();
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  benchmark::DoNotOptimize(objects);
  state.counters["ours_MBps"] = mb / ours;
  state.counters["ratio_to_node_sdk"] = seconds > 0 ? seconds / ours : 0;
}
BENCHMARK(BM_NodeACPSDKBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Spawn to sessionReady: start() until the stream has yielded sessionReady.
enum class Kind { acp, claude, codex };

void spawnToSessionReady(benchmark::State& state, Kind kind) {
  if (!peers::node_modules()) {
    state.SkipWithError("test peers missing: run scripts/bootstrap");
    return;
  }
  HarnessSecurityPolicy::setAdditionalTrustedRoots({peers::peers_dir().string()});
  peers::ScratchDir scratch("velinto-agents-bench");
  std::unique_ptr<peers::ScriptedEndpoint> endpoint;
  if (kind != Kind::acp) {
    auto started = peers::ScriptedEndpoint::start();
    if (!started) {
      state.SkipWithError("the scripted endpoint did not start");
      return;
    }
    endpoint = std::move(*started);
  }
  auto setup = kind == Kind::acp      ? peers::acp_echo_agent(scratch.path())
               : kind == Kind::claude ? peers::claude_code(scratch.path(), endpoint->port())
                                      : peers::codex(scratch.path(), endpoint->port());
  if (!setup) {
    state.SkipWithError(setup.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto client = kind == Kind::acp ? makeACPClient() : kind == Kind::claude ? makeClaudeCodeClient()
                                                                             : makeCodexAppServerClient();
    ACPTransportLauncher::HostEnvironmentScope scope(setup->env);
    std::vector<std::string> args(setup->command.begin() + 1, setup->command.end());
    const auto begun = std::chrono::steady_clock::now();
    auto events = client->start(setup->command[0], args, setup->workdir.string(), false, std::nullopt, {});
    bool ready = false;
    while (auto event = events->nextFor(std::chrono::seconds(30))) {
      if (std::holds_alternative<ACPEvent::SessionReady>(event->payload)) {
        ready = true;
        break;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    client->stop();
    if (!ready) {
      state.SkipWithError("no sessionReady");
      break;
    }
  }
  HarnessSecurityPolicy::setAdditionalTrustedRoots({});
  // stop() does not wait for the agents; let them go before their folders are removed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}
void BM_SpawnToSessionReady_ACP(benchmark::State& s) { spawnToSessionReady(s, Kind::acp); }
void BM_SpawnToSessionReady_ClaudeCode(benchmark::State& s) { spawnToSessionReady(s, Kind::claude); }
void BM_SpawnToSessionReady_Codex(benchmark::State& s) { spawnToSessionReady(s, Kind::codex); }
BENCHMARK(BM_SpawnToSessionReady_ACP)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnToSessionReady_ClaudeCode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnToSessionReady_Codex)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
