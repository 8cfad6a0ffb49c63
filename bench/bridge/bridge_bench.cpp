// Time to first token through the bridge against the same agent run directly, and SSE
// chunks per second through the bridge.
//
// Baseline: Claude Code (the real command line) started with the very argument list the
// bridge uses, pointed at the scripted endpoint with a 50 ms delay before the first token;
// the clock stops at its first text_delta line. Through the bridge: the same agent and
// endpoint behind POST /v1/chat/completions with stream true; the clock stops at the first
// content chunk. BM_BridgeOverhead reports the difference of the two means.
#include "base/http/client.hpp"
#include "base/process.hpp"
#include "bridge/prompt.hpp"
#include "testing/peers/peers.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BridgeChild {
  std::optional<base::process::Child> child;
  uint16_t port = 0;
  ~BridgeChild() {
    if (child) child->terminate(5s);
  }
};

std::unique_ptr<BridgeChild> start_bridge(std::map<std::string, std::string> env, const fs::path& root) {
  base::process::Options o;
  o.argv = {(fs::path(VELINTO_BIN_DIR) / "kestrum-cli-bridge").string()};
  o.env_set = {{"BRIDGE_BIND", "127.0.0.1:0"},
               {"BRIDGE_STATE_DIR", (root / "state").string()},
               {"BRIDGE_WORKDIR", (root / "work").string()},
               {"TMPDIR", (root / "tmp").string()}};
  fs::create_directories(root / "tmp");
  for (auto& [k, v] : env) o.env_set[k] = v;
  o.stderr_mode = base::process::Stdio::null;
  auto c = base::process::spawn(o);
  if (!c) return nullptr;
  auto b = std::make_unique<BridgeChild>();
  b->child.emplace(std::move(*c));
  std::string out;
  auto deadline = Clock::now() + 20s;
  while (out.find('\n') == std::string::npos && Clock::now() < deadline)
    (void)b->child->read_output(100ms, [&](auto, std::string_view d) { out.append(d); });
  auto nl = out.find('\n');
  if (nl == std::string::npos) return nullptr;
  b->port = static_cast<uint16_t>(std::stoi(out.substr(out.rfind(':', nl) + 1, nl)));
  return b;
}

struct ClaudeRig {
  std::unique_ptr<testbed::peers::ScratchDir> root;
  std::unique_ptr<testbed::peers::ScriptedEndpoint> endpoint;
  testbed::peers::AgentSetup setup;
  std::unique_ptr<BridgeChild> bridge;
  bool ok = false;
};

ClaudeRig& claude_rig() {
  static ClaudeRig rig = [] {
    ClaudeRig r;
    r.root = std::make_unique<testbed::peers::ScratchDir>("bridge-bench");
    auto ep = testbed::peers::ScriptedEndpoint::start(
        R"({"turns":[{"match":{},"fault":{"delay_first_ms":50},"repeat":true}]})");
    if (!ep) return r;
    r.endpoint = std::move(*ep);
    auto setup = testbed::peers::claude_code(r.root->path(), r.endpoint->port());
    if (!setup) return r;
    r.setup = *setup;
    std::map<std::string, std::string> env(setup->env.begin(), setup->env.end());
    env["CLI_BRIDGE_BACKEND"] = "claude";
    env["CLI_BIN"] = setup->command.at(0);
    env["CLI_DEFAULT_MODEL"] = "opus";
    r.bridge = start_bridge(env, r.root->path());
    r.ok = r.bridge != nullptr;
    return r;
  }();
  return rig;
}

double g_direct_ms = 0, g_bridge_ms = 0;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds from t0 until the agent's standard output first holds `needle`; -1 when
// it ends without. Waits for the agent to exit.
double ms_until_output(base::process::Child& c, Clock::time_point t0, std::string_view needle) {
  std::string out;
  double ms = -1;
  while (true) {
    auto more = c.read_output(1s, [&](auto s, std::string_view d) {
      if (s != base::process::Stream::out || ms >= 0) return;
      out.append(d);
      if (out.find(needle) != std::string::npos) ms = ms_since(t0);
    });
    if (!more || !*more) break;
  }
  (void)c.wait_for(10s);
  return ms;
}

// Milliseconds from t0 until the first streamed chunk that carries content; -1 when the
// stream ends without one. Reads the stream to its end.
double ms_until_content(base::http::ResponseReader& s, Clock::time_point t0) {
  double ms = -1;
  while (true) {
    auto e = s.next_event();
    if (!e || !*e) break;
    if (ms < 0 && (*e)->data.find("\"content\"") != std::string::npos) ms = ms_since(t0);
  }
  return ms;
}

// Waits until the bridge has reaped its previous agent, as the direct runs wait for theirs,
// so one turn's shutdown never overlaps the next one's start-up.
void wait_idle(uint16_t port) {
  base::http::Client client("127.0.0.1", port);
  for (int i = 0; i < 500; ++i) {
    auto r = client.get("/healthz");
    if (r && r->body.find("\"active_turns\":0,") != std::string::npos) return;
    std::this_thread::sleep_for(10ms);
  }
}

void BM_TtftDirectClaude(benchmark::State& state) {
  auto& rig = claude_rig();
  if (!rig.ok) return state.SkipWithError(("claude rig: " + testbed::peers::install_hint()).c_str());
  auto dir = rig.root->path() / "direct";
  fs::create_directories(dir);
  bridge::CliCommandSpec spec;
  spec.backend = "claude";
  spec.program = rig.setup.command.at(0);
  spec.file_dir = dir;
  spec.model = "opus";
  auto argv = std::get<0>(bridge::build_cli_argv(spec));
  double total = 0;
  for (auto _ : state) {
    base::process::Options o;
    o.argv = argv;
    o.cwd = rig.root->path() / "work";
    o.inherit_env = true;
    for (auto& [k, v] : rig.setup.env) o.env_set[k] = v;
    o.env_set["CLI_BRIDGE_BACKEND"] = "claude";
    o.stdin_mode = base::process::Stdio::pipe;
    o.stderr_mode = base::process::Stdio::null;
    auto t0 = Clock::now();
    auto c = base::process::spawn(o);
    if (!c) return state.SkipWithError("spawn failed");
    (void)c->write_stdin("say hi\n");
    c->close_stdin();
    const double ms = ms_until_output(*c, t0, "\"text_delta\"");
    if (ms < 0) return state.SkipWithError("no text_delta from claude");
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  g_direct_ms = total / static_cast<double>(state.iterations());
  state.counters["ttft_ms"] = g_direct_ms;
}

void BM_TtftThroughBridge(benchmark::State& state) {
  auto& rig = claude_rig();
  if (!rig.ok) return state.SkipWithError(("claude rig: " + testbed::peers::install_hint()).c_str());
  double total = 0;
  const std::string body = R"({"stream":true,"messages":[{"role":"user","content":"say hi"}]})";
  for (auto _ : state) {
    base::http::Client client("127.0.0.1", rig.bridge->port);
    auto t0 = Clock::now();
    auto s = client.open_stream({"POST", "/v1/chat/completions", {}, body});
    if (!s || (*s)->status() != 200) return state.SkipWithError("bridge request failed");
    const double ms = ms_until_content(**s, t0);
    if (ms < 0) return state.SkipWithError("no content chunk");
    total += ms;
    state.SetIterationTime(ms / 1000.0);
    wait_idle(rig.bridge->port);
  }
  g_bridge_ms = total / static_cast<double>(state.iterations());
  state.counters["ttft_ms"] = g_bridge_ms;
}

void BM_BridgeOverhead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_bridge_ms - g_direct_ms);
  state.counters["overhead_ms"] = g_bridge_ms - g_direct_ms;
  state.counters["ratio"] = g_direct_ms > 0 ? g_bridge_ms / g_direct_ms : 0;
}

// The same comparison with a minimal agent (a /bin/sh script that reads the prompt and
// prints one Antigravity answer): its start-up is about a millisecond, so the difference
// is the bridge's own work (HTTP, validation, prompt, launch, event relay).
fs::path minimal_agent(const fs::path& dir) {
  auto p = dir / "minimal-agent";
  FILE* f = std::fopen(p.c_str(), "w");
  std::fputs("#!/bin/sh\ncat >/dev/null\n"
             "printf '%s\\n' '{\"event\":\"step_update\",\"conversation_id\":\"c\",\"step_update\":{\"step_type\":\"agent_response\",\"text_delta\":\"hi\"}}'\n"
             "printf '%s\\n' '{\"event\":\"result\",\"result\":{\"status\":\"SUCCESS\",\"response\":\"hi\"}}'\n",
             f);
  std::fclose(f);
  fs::permissions(p, fs::perms::owner_all);
  return p;
}
double g_min_direct_ms = 0, g_min_bridge_ms = 0;

void BM_TtftDirectMinimalAgent(benchmark::State& state) {
  testbed::peers::ScratchDir root("bridge-bench-fake");
  bridge::CliCommandSpec spec;
  spec.backend = "agy";
  spec.program = minimal_agent(root.path()).string();
  spec.file_dir = root.path();
  auto argv = std::get<0>(bridge::build_cli_argv(spec));
  double total = 0;
  for (auto _ : state) {
    base::process::Options o;
    o.argv = argv;
    o.env_set = {{"CLI_BRIDGE_BACKEND", "agy"}};
    o.stdin_mode = base::process::Stdio::pipe;
    auto t0 = Clock::now();
    auto c = base::process::spawn(o);
    if (!c) return state.SkipWithError("spawn failed");
    (void)c->write_stdin("say hi\n");
    c->close_stdin();
    const double ms = ms_until_output(*c, t0, "text_delta");
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  g_min_direct_ms = total / static_cast<double>(state.iterations());
  state.counters["ttft_ms"] = g_min_direct_ms;
}

void BM_TtftThroughBridgeMinimalAgent(benchmark::State& state) {
  testbed::peers::ScratchDir root("bridge-bench-fake2");
  auto bridge = start_bridge({{"CLI_BRIDGE_BACKEND", "agy"}, {"CLI_BIN", minimal_agent(root.path()).string()}}, root.path());
  if (!bridge) return state.SkipWithError("bridge did not start");
  const std::string body = R"({"stream":true,"model":"fake-model","messages":[{"role":"user","content":"say hi"}]})";
  double total = 0;
  for (auto _ : state) {
    base::http::Client client("127.0.0.1", bridge->port);
    auto t0 = Clock::now();
    auto s = client.open_stream({"POST", "/v1/chat/completions", {}, body});
    if (!s) return state.SkipWithError("request failed");
    const double ms = ms_until_content(**s, t0);
    total += ms;
    state.SetIterationTime(ms / 1000.0);
    wait_idle(bridge->port);
  }
  g_min_bridge_ms = total / static_cast<double>(state.iterations());
  state.counters["ttft_ms"] = g_min_bridge_ms;
}

void BM_BridgeOverheadMinimalAgent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_min_bridge_ms - g_min_direct_ms);
  state.counters["overhead_ms"] = g_min_bridge_ms - g_min_direct_ms;
  state.counters["ratio"] = g_min_direct_ms > 0 ? g_min_bridge_ms / g_min_direct_ms : 0;
}

void BM_SseChunksPerSecond(benchmark::State& state) {
  testbed::peers::ScratchDir root("bridge-bench-sse");
  auto bridge = start_bridge({{"CLI_BRIDGE_BACKEND", "agy"}, {"CLI_BIN", (fs::path(VELINTO_BIN_DIR) / "fake-agent").string()}},
                             root.path());
  if (!bridge) return state.SkipWithError("bridge did not start");
  const int n = static_cast<int>(state.range(0));
  const std::string body = R"({"stream":true,"model":"fake-model","messages":[{"role":"user","content":"[burst )" +
                           std::to_string(n) + R"(]"}]})";
  int64_t chunks = 0;
  double seconds = 0;
  for (auto _ : state) {
    base::http::Client client("127.0.0.1", bridge->port);
    auto s = client.open_stream({"POST", "/v1/chat/completions", {}, body});
    if (!s) return state.SkipWithError("request failed");
    // Time from the first content chunk to the end: the agent's own start-up is not ours.
    Clock::time_point first{};
    int64_t seen = 0;
    while (true) {
      auto e = (*s)->next_event();
      if (!e || !*e) break;
      if ((*e)->data.find("\"content\"") != std::string::npos) {
        if (!seen++) first = Clock::now();
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - first).count();
    chunks += seen;
    seconds += secs;
    state.SetIterationTime(secs);
  }
  state.counters["chunks_per_s"] = static_cast<double>(chunks) / seconds;
}

BENCHMARK(BM_TtftDirectClaude)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TtftThroughBridge)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeOverhead)->Iterations(1);
BENCHMARK(BM_TtftDirectMinimalAgent)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TtftThroughBridgeMinimalAgent)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeOverheadMinimalAgent)->Iterations(1);
BENCHMARK(BM_SseChunksPerSecond)->Arg(20000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
