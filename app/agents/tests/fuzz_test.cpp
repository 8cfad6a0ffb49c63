// Random, truncated and mangled agent output: every client ignores what it cannot read,
// never crashes or hangs, and still handles the next good line.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "app/agents/acp_client.hpp"
#include "app/agents/claude_code_client.hpp"
#include "app/agents/codex_app_server_client.hpp"
#include "app/agents/tests/fake_agent.hpp"

namespace velinto::agents {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

const std::vector<std::string> kACPCorpus = {
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"t","rawInput":{"a":[1,2,{"b":null}]},"content":[{"type":"diff","path":"/x","newText":"y"}],"locations":[{"path":"/p"}]}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[{"content":"a","status":"done"}]}}})",
    R"({"jsonrpc":"2.0","id":99,"method":"session/request_permission","params":{"toolCall":{"title":"t"},"options":[{"optionId":"o"}]}})",
    R"({"jsonrpc":"2.0","id":98,"method":"elicitation/create","params":{"requestedSchema":{"properties":{"a":{"enum":["x"]}}}}})",
    R"({"jsonrpc":"2.0","id":12345,"result":{"stopReason":"end_turn"}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"usage_update","used":1e300,"size":-5,"cost":{"amount":"x"}}}})",
};
const std::vector<std::string> kClaudeCorpus = {
    R"({"type":"assistant","session_id":"s","message":{"id":"m","usage":{"input_tokens":1e30},"content":[{"type":"tool_use","id":"t","input":{"a":"\u00e9"}},{"type":"text","text":"x"}]}})",
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true}]}})",
    R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","input":{"command":"ls"},"permission_suggestions":[{"type":"addRules"}]}})",
    R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"t"}}})",
    R"({"type":"system","subtype":"init","session_id":"s2","slash_commands":["a"]})",
    R"({"type":"result","usage":{"input_tokens":-1}})",
};
const std::vector<std::string> kCodexCorpus = {
    R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"c","command":"ls"}}})",
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":1.5e40},"last":{"outputTokens":"x"}}}})",
    R"({"id":{"nested":true},"method":"item/fileChange/requestApproval","params":{"itemId":"i"}})",
    R"({"id":424242,"result":{"thread":{"id":"t"}}})",
    R"({"method":"turn/completed","params":{"turn":{"status":7}}})",
    R"({"method":"item/agentMessage/delta","params":{"delta":"d"}})",
};

// Mangles a corpus line: truncates it, flips bytes, or makes noise.
std::string mangle(const std::vector<std::string>& corpus, std::mt19937& rng) {
  std::string line = corpus[rng() % corpus.size()];
  switch (rng() % 4) {
    case 0: line.resize(rng() % line.size()); break;
    case 1:
      for (int i = 0; i < 3; ++i) line[rng() % line.size()] = static_cast<char>(rng() % 256);
      break;
    case 2: {
      line.assign(rng() % 200, '\0');
      for (char& c : line) c = static_cast<char>(rng() % 256);
      break;
    }
    default: break;  // a good line now and then keeps the state machines busy
  }
  for (char& c : line)
    if (c == '\n') c = ' ';
  return line;
}

struct Subject {
  const char* name;
  std::function<std::shared_ptr<InvisibleAgentClient>(TransportLauncher)> make;
  const std::vector<std::string>* corpus;
  std::string goodLine;      // a line whose event proves the client still works
  std::string wantEvent;
};

TEST(Fuzz, GarbageNeverBreaksAClient) {
  const Subject subjects[] = {
      {"acp", [](TransportLauncher l) { return makeACPClient(std::move(l)); }, &kACPCorpus,
       R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":"alive"}}})",
       "textDelta(alive)"},
      {"claude", [](TransportLauncher l) { return makeClaudeCodeClient(std::move(l)); }, &kClaudeCorpus,
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"alive"}}})",
       "textDelta(alive)"},
      {"codex", [](TransportLauncher l) { return makeCodexAppServerClient(std::move(l)); }, &kCodexCorpus,
       R"({"method":"item/agentMessage/delta","params":{"delta":"alive"}})", "textDelta(alive)"},
  };
  std::mt19937 rng(20261217);
  for (const auto& subject : subjects) {
    SCOPED_TRACE(subject.name);
    FakeAgent agent;
    auto client = subject.make(agent.launcher());
    std::shared_ptr<ACPEventStream> events;
    if (std::string(subject.name) == "claude") {
      events = client->start("/x", {}, "/", false, std::nullopt, {});
    } else {
      // Answer the handshake with whatever the client asks for next, until it returns.
      auto started = std::async(std::launch::async, [&] { return client->start("/x", {}, "/", false, std::nullopt, {}); });
      while (started.wait_for(0ms) != std::future_status::ready) {
        auto line = agent.readLine(200ms);
        if (!line) continue;
        auto request = boost::json::parse(*line).as_object();
        if (!request.contains("id")) continue;
        agent.send(R"({"jsonrpc":"2.0","id":)" + boost::json::serialize(request.at("id")) +
                   R"(,"result":{"sessionId":"s","thread":{"id":"t"}}})");
      }
      events = started.get();
    }
    for (int i = 0; i < 3000; ++i) agent.send(mangle(*subject.corpus, rng));
    agent.send(std::string(1 << 20, '{'));  // a long broken line
    agent.send(subject.goodLine);
    bool alive = false;
    while (auto event = events->nextFor(5s)) {
      if (describe(*event) == subject.wantEvent) {
        alive = true;
        break;
      }
    }
    EXPECT_TRUE(alive);
    client->stop();
  }
}

}  // namespace
}  // namespace velinto::agents
