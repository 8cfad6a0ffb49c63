#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <atomic>
#include <future>
#include <thread>
#include <sstream>

#include "base/process.hpp"
#include "fake_model_server.hpp"
#include "local_models.hpp"
#include "session_errors.hpp"

namespace velinto::native {
namespace {

namespace Local = NativeLocalModels;
using testing::FakeServer;
using testing::routePorts;
using Local::Model;

kc::Json object(std::string_view text) {
  kc::Json v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err << " in " << text;
  return v;
}

// ---------------------------------------------------------------- eligibility rules

TEST(NativeLocalEligibility, RemoteAndChatEntries) {
  const struct {
    const char* entry;
    bool remote;
    bool chat;
  } kCases[] = {
      {R"({"id":"a","upstream":""})", false, true},
      {R"({"id":"a","upstream":null})", false, true},
      {R"({"id":"a","device_id":7})", true, true},
      {R"({"id":"a","hosted":false})", false, true},
      {R"({"id":"a","is_cloud":true})", true, true},
      {R"({"id":"a","owned_by":"remote"})", true, true},
      {R"({"id":"a","type":"Embedding"})", false, false},
      {R"({"id":"a","owned_by":"atomic-embedding"})", false, false},
      {R"({"id":"a","capabilities":["embeddings","chat"]})", false, true},
      {R"({"id":"a","capabilities":["rerank","embedding"]})", false, false},
      {R"({"id":"a","capabilities":[]})", false, true},
      {R"({"id":"a","architecture":{"output_modalities":["image"]}})", false, false},
      {R"({"id":"a","architecture":{"output_modalities":["text","image"]}})", false, true},
      {R"({"id":"a","architecture":{},"output_modalities":["audio"]})", false, false},
      {R"({"id":"a","output_modalities":"image"})", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Local::isRemote(object(c.entry)), c.remote);
    EXPECT_EQ(Local::isChat(object(c.entry)), c.chat);
  }
}

TEST(NativeLocalEligibility, ModelIds) {
  const struct {
    std::string id;
    bool hostedPrefix;
    bool eligible;
  } kCases[] = {
      {"gpt-4o", false, false},           {"openai/gpt-4o-mini", false, false},
      {"o1", false, false},               {"o1-mini", false, false},
      {"o10", false, true},               {"gpt-oss:20b", false, true},
      {"qwen3:8b-cloud", false, false},   {"deepseek-v3.1:671b-cloud", false, false},
      {"nomic-embed-text:latest", false, false}, {"whisper-large-v3", false, false},
      {"whisperx", false, true},          {" qwen3", false, false},
      {"a://b", false, false},            {std::string(513, 'a'), false, false},
      {std::string(512, 'a'), false, true}, {"", false, false},
      {"qwen\xe2\x80\x8b" "3", false, false},  // a zero-width space (format character)
      {"library/Qwen3-Coder:30b-a3b", false, true},
      {"claude-sonnet-4", true, true},    {"gpt-5", true, true},
      {"text-embedding-3-small", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Local::isEligibleModelId(c.id, c.hostedPrefix), c.eligible);
  }
  for (const char* name : {"bge-m3", "qwen3-tts", "qwen3-tts-flash", "embeddinggemma"}) {
    EXPECT_TRUE(Local::isKnownNonChatName(name)) << name;
  }
  EXPECT_FALSE(Local::isKnownNonChatName("qwen3-ttsx"));
}

TEST(NativeLocalEligibility, LoopbackUrls) {
  const struct {
    std::optional<std::string> url;
    bool loopback;
  } kCases[] = {
      {"HTTP://LOCALHOST:11434/v1", true}, {"http://user@127.0.0.1:1234/v1", false},
      {"ftp://127.0.0.1/x", false},        {"http://127.0.0.2:80/", false},
      {"http://[::1]:8080/v1", true},      {std::nullopt, false},
      {"https://127.0.0.1/v1", true},      {"http://u:p@localhost/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url.value_or("(absent)"));
    EXPECT_EQ(Local::isLoopbackURL(c.url), c.loopback);
  }
}

TEST(NativeLocalEligibility, RandomIdsAndEntriesNeverCrash) {
  std::mt19937 rng(5);
  const std::string pieces[] = {"/", ":", "-cloud", "gpt-4", "o1", "://", " ", "\xe2\x80\x8b", "\xff", "\xc3", "a", "\n"};
  for (int i = 0; i < 5000; ++i) {
    std::string id;
    for (int k = rng() % 8; k > 0; --k) id += pieces[rng() % std::size(pieces)];
    (void)Local::isEligibleModelId(id, rng() % 2 == 0);
  }
  const std::string values[] = {"null", "true", "7", "\"\"", "\"x\"", "[]", "[\"text\"]", "{}", "[1]",
                                "{\"output_modalities\":5}"};
  const std::string keys[] = {"owned_by", "type", "capabilities", "architecture", "output_modalities", "upstream", "hosted"};
  for (int i = 0; i < 2000; ++i) {
    std::string doc = "{";
    for (int k = rng() % 5; k > 0; --k) {
      if (doc.size() > 1) doc += ",";
      doc += "\"" + keys[rng() % std::size(keys)] + "\":" + values[rng() % std::size(values)];
    }
    doc += "}";
    kc::Json entry = object(doc);
    (void)Local::isRemote(entry);
    (void)Local::isChat(entry);
  }
}

// ---------------------------------------------------------------- real fake servers

// One fake-model-server child on a free loopback port.
class NativeLocalProbe : public ::testing::Test {
 protected:
  void SetUp() override { routePorts({}); }
  void TearDown() override { Local::setPortRedirects({}); }
};

TEST_F(NativeLocalProbe, EachServerKindIsRecognisedWithItsCapabilities) {
  const struct {
    const char* kind;
    int port;
    const char* serverName;
    const char* providerPrefix;
    std::optional<std::int64_t> context;
    bool tools, streaming, automatic;
  } kCases[] = {
      {"ollama", 11434, "Ollama", "velinto-local-ollama-11434", std::nullopt, true, true, true},
      {"lm-studio", 1234, "LM Studio", "velinto-local-lm-studio-1234", 8192, true, true, false},
      {"lm-studio-v0", 1234, "LM Studio", "velinto-local-lm-studio-1234", 4096, false, true, false},
      {"llama-cpp", 8080, "llama.cpp", "velinto-local-llama-cpp-8080", std::nullopt, false, true, true},
      {"localai", 8080, "LocalAI", "velinto-local-localai-8080", 8192, true, true, false},
      {"jan", 1337, "Jan", "velinto-local-jan-1337", 131072, false, true, false},
      {"atomic-chat", 1337, "Atomic Chat", "velinto-local-atomic-chat-1337", 131072, false, true, false},
      {"mtplx", 8000, "MTPLX", "velinto-local-mtplx-8000", 16384, true, true, true},
      {"exo", 52415, "exo", "velinto-local-exo-52415", 65536, false, true, false},
      {"vllm-mlx", 8000, "vllm-mlx", "velinto-local-vllm-mlx-8000", std::nullopt, false, true, false},
      {"gpt4all", 4891, "GPT4All", "velinto-local-gpt4all-4891", std::nullopt, false, false, false},
      {"mlx-serve", 8080, "MLX-Serve", "velinto-local-mlx-serve-8080", 32768, true, true, false},
      {"osaurus", 1337, "Osaurus", "velinto-local-osaurus-1337", std::nullopt, false, true, false},
      {"swama", 28100, "Swama", "velinto-local-swama-28100", std::nullopt, false, true, false},
      {"omlx", 8000, "oMLX", "velinto-local-omlx-8000", 65536, false, true, false},
      {"generic", 8000, "Server on this Mac :8000", "velinto-local-server-8000", std::nullopt, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    FakeServer fake(c.kind, {"--models", "chat-a"});
    routePorts({{c.port, fake.port()}});
    auto models = Local::probe(c.port, std::nullopt, false);
    ASSERT_EQ(models.size(), 1u);
    const Model& m = models[0];
    EXPECT_EQ(m.provider, c.providerPrefix);
    EXPECT_EQ(m.modelId, "chat-a");
    EXPECT_EQ(m.serverName, c.serverName);
    EXPECT_EQ(m.baseURL, "http://127.0.0.1:" + std::to_string(c.port) + "/v1");
    EXPECT_EQ(m.contextWindow, c.context);
    EXPECT_EQ(m.supportsTools, c.tools);
    EXPECT_EQ(m.supportsStreaming, c.streaming);
    EXPECT_EQ(m.isAutomaticCandidate, c.automatic);
    EXPECT_FALSE(m.isHostedBridge);
  }
}

TEST_F(NativeLocalProbe, BridgesListHostedModelsOnlyWhenAuthenticated) {
  FakeServer bridge("bridge-claude", {"--models", "claude-sonnet-4,claude-flash-x"});
  routePorts({{18091, bridge.port()}});
  auto models = Local::probe(18091, std::nullopt, true);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].provider, "velinto-local-claude-18091");
  EXPECT_EQ(models[0].serverName, "Claude Code (claude)");
  EXPECT_EQ(models[0].displayName, "claude-sonnet-4");  // trimmed
  EXPECT_EQ(models[0].contextWindow, 200000);
  EXPECT_TRUE(models[0].isHostedBridge);
  EXPECT_TRUE(models[0].supportsReasoning);
  EXPECT_FALSE(models[1].supportsReasoning);  // "flash" without "reasoning"
  EXPECT_NE(bridge.log().find("/healthz?refresh=1"), std::string::npos);
  EXPECT_EQ(Local::probe(18091, "claude-flash-x", false).size(), 1u);
  // The same bridge on the codex port answers with the wrong service name: nothing.
  routePorts({{18092, bridge.port()}});
  EXPECT_TRUE(Local::probe(18092, std::nullopt, false).empty());

  FakeServer signedOut("bridge-claude", {"--route", R"(/healthz={"ok":true,"service":"kestrum-claude-bridge","authenticated":false})"});
  routePorts({{18091, signedOut.port()}});
  EXPECT_TRUE(Local::probe(18091, std::nullopt, false).empty());
}

TEST_F(NativeLocalProbe, KindEdgeCases) {
  const struct {
    const char* name;
    const char* kind;
    int port;
    std::vector<std::string> extra;
    std::vector<std::string> wantIds;
    const char* wantServer;
  } kCases[] = {
      {"ollama with no tags lists nothing", "ollama", 11434, {"--route", R"(/api/tags={"models":[]})"}, {}, ""},
      {"ollama skips empty digests and small models are not automatic", "ollama", 11434,
       {"--route", R"(/api/tags={"models":[{"name":"a","digest":"","size":5000000},{"name":"b","digest":"d","size":900000}]})"},
       {"b"}, "Ollama"},
      {"exo entries on 11434 skip Ollama", "exo", 11434, {}, {"chat-a"}, "exo"},
      {"mixed object kinds without list marker", "generic", 8000,
       {"--route", R"(/v1/models={"data":[{"id":"a","object":"model"},{"id":"b","object":"file"}]})"}, {}, ""},
      {"an id marked remote once drops both", "generic", 8000,
       {"--route", R"(/v1/models={"object":"list","data":[{"id":"a"},{"id":"a","owned_by":"remote"},{"id":"c"}]})"},
       {"c"}, "Server on this Mac :8000"},
      {"duplicate ids list once", "generic", 8000,
       {"--route", R"(/v1/models={"object":"list","data":[{"id":"a"},{"id":"a"}]})"}, {"a"}, "Server on this Mac :8000"},
      {"vllm-mlx without health is generic", "vllm-mlx", 8000, {"--status", "/health=500"}, {"chat-a"},
       "Server on this Mac :8000"},
      {"vllm-mlx not available is dropped", "vllm-mlx", 8000,
       {"--route", R"(/health={"engine_type":"x","model_loaded":true,"available_models":["other"]})"}, {}, ""},
      {"mtplx with another model is dropped", "mtplx", 8000,
       {"--route", R"(/health={"mtp_enabled":true,"generation_mode":"m","model":"other","api_key_required":false})"}, {}, ""},
      {"mtplx needing a key lists nothing", "mtplx", 8000,
       {"--route", R"(/health={"mtp_enabled":true,"generation_mode":"m","model":"chat-a","api_key_required":true})"}, {}, ""},
      {"omlx embedding status is dropped", "omlx", 8000,
       {"--route", R"(/v1/models/status={"models":[{"id":"chat-a","type":"embedding"}]})"}, {}, ""},
      {"localai chat+embeddings with an embedding modelfile is dropped", "localai", 8080,
       {"--route", R"(/v1/models/capabilities={"object":"list","data":[{"id":"chat-a","capabilities":["chat","embeddings"],"input_modalities":["text"]}]})",
        "--modelfile", "PARAMETER x\nFROM /models/Nomic-Embed-Text.v1.gguf"}, {}, ""},
      {"localai chat+embeddings with a chat modelfile is listed", "localai", 8080,
       {"--route", R"(/v1/models/capabilities={"object":"list","data":[{"id":"chat-a","capabilities":["chat","embeddings"],"input_modalities":["text"]}]})"},
       {"chat-a"}, "LocalAI"},
      {"hosted names are not local models", "generic", 8000, {"--models", "gpt-4o,qwen3:8b"}, {"qwen3:8b"},
       "Server on this Mac :8000"},
      {"a 404 model list gives nothing", "generic", 8000, {"--status", "/v1/models=404"}, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--models", "chat-a"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    FakeServer fake(c.kind, extra);
    routePorts({{c.port, fake.port()}});
    auto models = Local::probe(c.port, std::nullopt, false);
    std::vector<std::string> ids;
    for (const auto& m : models) {
      ids.push_back(m.modelId);
      EXPECT_EQ(m.serverName, c.wantServer);
      EXPECT_FALSE(m.isAutomaticCandidate && m.serverName == "Ollama");
    }
    EXPECT_EQ(ids, c.wantIds);
  }
}

TEST_F(NativeLocalProbe, JsonFetchLimits) {
  FakeServer fake("generic", {"--sized", "/exact=1048576", "--sized", "/over=1048577", "--chunked",
                              "/stream-exact=1048576", "--chunked", "/stream-over=1048577", "--route", "/array=[1,2]",
                              "--redirect", "/moved=http://127.0.0.1:1/v1/models"});
  routePorts({{8000, fake.port()}});
  EXPECT_TRUE(Local::json(8000, "/exact", std::nullopt));
  EXPECT_FALSE(Local::json(8000, "/over", std::nullopt));
  EXPECT_TRUE(Local::json(8000, "/stream-exact", std::nullopt));  // no declared length: counted
  EXPECT_FALSE(Local::json(8000, "/stream-over", std::nullopt));
  EXPECT_FALSE(Local::json(8000, "/array", std::nullopt));
  EXPECT_FALSE(Local::json(8000, "/missing", std::nullopt));
  EXPECT_FALSE(Local::json(8000, "/moved", std::nullopt));          // redirects are not followed
  EXPECT_FALSE(Local::json(8000, "/v1/models", std::string("m")));  // "show" only at /api/show
  EXPECT_EQ(fake.log().find("/v1/models\""), std::string::npos);    // ... and nothing was sent
  EXPECT_FALSE(Local::json(11434, "/v1/models", std::nullopt));     // nothing listening
  // Only the accept header (and host, length) goes out: no credentials.
  EXPECT_EQ(fake.log().find("authorization"), std::string::npos);
  EXPECT_EQ(fake.log().find("Authorization"), std::string::npos);
}

TEST_F(NativeLocalProbe, StalledServersCostAtMostTheDiscoveryTimeout) {
  FakeServer stalled("generic", {"--delay", "/v1/models=5000"});
  routePorts({{8000, stalled.port()}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Local::probe(8000, std::nullopt, false).empty());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2600));
  EXPECT_GE(took, std::chrono::milliseconds(900));  // it did wait for the server a while
}

// ---------------------------------------------------------------- discovery pass

TEST_F(NativeLocalProbe, DiscoveryPassIsSharedSortedAndCached) {
  Local::resetForTesting();
  FakeServer ollama("ollama", {"--models", "qwen3:8b,tiny"});
  FakeServer generic("generic", {"--models", "alpha"});
  routePorts({{11434, ollama.port()}, {8000, generic.port()}});
  // A bridge step that takes a while keeps the first pass in flight.
  struct SlowBridges : LocalBridgeStarter {
    std::atomic<int> calls{0};
    void ensureAllRunningIfInstalled(bool) override {
      ++calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  };
  auto bridges = std::make_shared<SlowBridges>();
  Local::setBridgeStarter(bridges);
  const int before = Local::passesStarted();
  auto first = std::async(std::launch::async, [] { return Local::refresh(false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = std::async(std::launch::async, [] { return Local::refresh(true); });  // joins, even forced
  auto a = first.get();
  auto b = second.get();
  Local::setBridgeStarter(nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(Local::passesStarted() - before, 1);
  EXPECT_EQ(bridges->calls, 1);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].serverName, "Ollama");  // "O" sorts before "S"
  EXPECT_EQ(a[0].modelId, "qwen3:8b");
  EXPECT_EQ(a[2].serverName, "Server on this Mac :8000");
  EXPECT_EQ(Local::firstAvailable(), std::make_pair(std::string("velinto-local-ollama-11434"), std::string("qwen3:8b")));
  EXPECT_TRUE(Local::model("velinto-local-server-8000", "alpha"));
  EXPECT_FALSE(Local::model("velinto-local-server-8000", "ALPHA"));

  // Within 10 seconds a plain refresh answers from the cache without a pass.
  const int cachedPasses = Local::passesStarted();
  EXPECT_EQ(Local::refresh(false), a);
  EXPECT_EQ(Local::passesStarted(), cachedPasses);
  // A forced pass that finds nothing leaves an empty list.
  routePorts({});
  EXPECT_TRUE(Local::refresh(true).empty());
  EXPECT_FALSE(Local::firstAvailable());
}

// ---------------------------------------------------------------- chat transport

TEST_F(NativeLocalProbe, ChatRequestsAreCheckedThenStreamed) {
  FakeServer ollama("ollama", {"--models", "qwen3:8b"});
  routePorts({{11434, ollama.port()}});
  const std::string good = "http://127.0.0.1:11434/v1/chat/completions";
  const std::string body = R"({"model":"qwen3:8b","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  auto send = [&](Local::ChatRequest r, const std::string& provider, const std::string& model) -> std::string {
    std::string got;
    try {
      auto response = Local::chatBytes(r, provider, model, [&](std::string_view d) {
        got += d;
        return true;
      });
      EXPECT_EQ(response.status, 200);
      return got;
    } catch (const CommandFailure& f) {
      return std::string("error: ") + f.what();
    }
  };
  const std::string invalid = "error: Invalid request to a discovered model server.";
  const std::string gone = "error: The selected local model is no longer listed by its server.";
  const std::string provider = "velinto-local-ollama-11434";
  const struct {
    const char* name;
    Local::ChatRequest request;
    std::string provider, model, want;
  } kCases[] = {
      {"localhost host", {"http://localhost:11434/v1/chat/completions", "POST", {}, body}, provider, "qwen3:8b", invalid},
      {"authorization header", {good, "POST", {{"Authorization", "Bearer x"}}, body}, provider, "qwen3:8b", invalid},
      {"other header", {good, "POST", {{"X-Other", "1"}}, body}, provider, "qwen3:8b", invalid},
      {"GET", {good, "GET", {}, ""}, provider, "qwen3:8b", invalid},
      {"port 9000", {"http://127.0.0.1:9000/v1/chat/completions", "POST", {}, body}, provider, "qwen3:8b", invalid},
      {"query string", {good + "?x=1", "POST", {}, body}, provider, "qwen3:8b", invalid},
      {"https", {"https://127.0.0.1:11434/v1/chat/completions", "POST", {}, body}, provider, "qwen3:8b", invalid},
      {"model not listed", {good, "POST", {}, body}, provider, "gone:1b", gone},
      {"provider of another port", {good, "POST", {}, body}, "velinto-local-ollama-1234", "qwen3:8b", gone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.request, c.provider, c.model), c.want);
  }
  EXPECT_EQ(ollama.log().find("chat/completions"), std::string::npos);  // nothing was sent

  Local::ChatRequest ok{good, "POST", {{"Content-Type", "application/json"}, {"X-SESSION-ID", "s1"}, {"accept", "text/event-stream"}}, body};
  std::string stream = send(ok, provider, "qwen3:8b");
  EXPECT_NE(stream.find("Hi from qwen3:8b."), std::string::npos) << stream;
  EXPECT_NE(stream.find("[DONE]"), std::string::npos);
  std::string log = ollama.log();
  EXPECT_NE(log.find("chat/completions"), std::string::npos);
  EXPECT_EQ(log.find("uthorization"), std::string::npos);
  EXPECT_EQ(log.find("ookie"), std::string::npos);

  // A cancelled request stops with the cancellation.
  base::CancelToken cancel;
  cancel.cancel();
  EXPECT_THROW(Local::chatBytes(ok, provider, "qwen3:8b", [](std::string_view) { return true; }, cancel), CommandFailure);
}

}  // namespace
}  // namespace velinto::native
