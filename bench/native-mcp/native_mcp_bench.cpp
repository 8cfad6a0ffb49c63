// A stdio MCP tool call, end to end (the server started, initialised, asked and stopped),
// through our transport and through the MCP SDK client; both start a fresh server per call.
#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "mcp_transports.hpp"
#include "testing/peers/peers.hpp"

namespace {

namespace peers = testbed::peers;

struct Everything {
  std::string node, script, sdk;
};

const Everything* everything() {
  static const Everything* e = [] () -> const Everything* {
    auto script = peers::find_peer(peers::Peer::mcp_everything);
    auto sdk = peers::find_peer(peers::Peer::mcp_sdk);
    auto node = peers::find_node();
    if (!script || !sdk || !node) return nullptr;
    return new Everything{node->string(), script->string(), sdk->string()};
  }();
  return e;
}

void BM_OurStdioCall(benchmark::State& state) {
  const Everything* e = everything();
  if (!e) return state.SkipWithError(peers::install_hint().c_str());
  velinto::settings::MCPServerEntry entry;
  entry.name = "everything";
  entry.command = e->node;
  entry.args = {e->script, "stdio"};
  for (auto _ : state) {
    auto r = velinto::native::mcp::callStdioTool(entry, "echo", R"({"message":"bench"})");
    if (r.text != "Echo: bench") state.SkipWithError("unexpected reply");
  }
}
BENCHMARK(BM_OurStdioCall)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SdkStdioCall(benchmark::State& state) {
  const Everything* e = everything();
  if (!e) return state.SkipWithError(peers::install_hint().c_str());
  const std::string client = std::string(VELINTO_SOURCE_DIR) + "/app/native/mcp/tests/mcp_sdk_call.mjs";
  for (auto _ : state) {
    auto run = base::process::run({.argv = {e->node, client, e->sdk, "stdio", e->node, e->script, "stdio", "echo",
                                            R"({"message":"bench"})"}},
                                  std::chrono::seconds(60));
    if (!run || run->out.find("Echo: bench") == std::string::npos) state.SkipWithError("the SDK client failed");
  }
}
BENCHMARK(BM_SdkStdioCall)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
