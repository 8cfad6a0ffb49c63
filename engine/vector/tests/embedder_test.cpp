#include "engine/vector/embedder.hpp"
#include "engine/vector/primitives.hpp"

#include "base/http/server.hpp"
#include "base/tests/temp_dir.hpp"
#include "engine/vector/tests/fake_embedding_model.hpp"

#include <fstream>

namespace brisel::vector {
namespace {

using testing::free_port;

// A model store holding the fake server as its server binary.
class VectorEmbedder : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    store_ = dir_ / "models" / "gen1";
    std::filesystem::create_directories(store_ / "bin");
    std::filesystem::copy_file(std::filesystem::path(VELINTO_BIN_DIR) / "fake-embedding-server",
                               store_ / "bin" / "embed-server");
    std::ofstream(store_ / "model.gguf") << "dim=768\n";
    port_ = free_port();
    write_card("bin/embed-server", "model.gguf");
    std::filesystem::create_directory_symlink(store_, dir_ / "models" / "kestrum-embed-current");
    ::setenv("KESTRUM_MODELS_DIR", (dir_ / "models").c_str(), 1);
    ::setenv("FAKE_EMBEDDING_IDLE_EXIT_MS", "3000", 1);
    ::unsetenv("KESTRUM_EMBED_URL");
    ::unsetenv("BRISEL_DISABLE_LOCAL_EMBED");
  }
  void TearDown() override {
    ::unsetenv("KESTRUM_MODELS_DIR");
    TempDir::TearDown();
  }
  void write_card(const std::string& server, const std::string& weights, const std::string& args = "[]") {
    std::ofstream(store_ / "generation.json")
        << R"({"modelId":"fake","weightsPath":")" << weights << R"(","serverBinary":")" << server
        << R"(","spaceId":"fake-v1","nativeDimensions":768,"recommendedMrlDimensions":256,"defaultPort":)" << port_
        << R"(,"serverArgs":)" << args << "}";
  }
  std::optional<LocalEmbedder> discover() {
    auto e = LocalEmbedder::discover(dir_ / "locks");
    EXPECT_TRUE(e.ok()) << (e ? "" : e.error().message);
    return e.ok() ? *e : std::nullopt;
  }
  std::filesystem::path store_;
  uint16_t port_ = 0;
};

TEST_F(VectorEmbedder, StartsTheServerOnceAndEmbedsInInputOrder) {
  auto e = discover();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->space_id(), "fake-v1");
  EXPECT_TRUE(e->embed_batch({}, true)->empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "locks"));  // nothing contacted, nothing created
  std::vector<std::string> texts;
  for (int i = 0; i < 33; ++i) texts.push_back("memory number " + std::to_string(i) + " about builds");
  auto vectors = e->embed_batch(texts, true);
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 33u);
  EXPECT_EQ((*vectors)[0].size(), 256u);
  EXPECT_NEAR(dot_product_f32((*vectors)[5], (*vectors)[5]), 1.0f, 1e-5);
  auto again = e->embed_one(texts[32], true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (*vectors)[32]);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "locks" / "kestrum-embed-serve.lock"));
  EXPECT_TRUE(e->is_healthy());
}

TEST_F(VectorEmbedder, CardArgumentsGetTheirFloors) {
  const struct {
    const char* name;
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", "[]", {"--embedding", "--pooling", "mean", "-c", "8192", "-np", "2", "-cb", "-b", "4096", "-ub", "4096", "--no-webui"}},
      {"floors", R"(["-c","2048","--threads","4"])", {"-c", "8192", "--threads", "4"}},
      {"not a number", R"(["-b","many"])", {"-b", "4096"}},
      {"last flag alone", R"(["-ub"])", {"-ub"}},
      {"above floor", R"(["-c","16384"])", {"-c", "16384"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_card("bin/embed-server", "model.gguf", c.args);
    auto e = discover();
    ASSERT_TRUE(e);
    auto argv = e->server_command({"127.0.0.1", 9});
    ASSERT_TRUE(argv.ok()) << argv.error().message;
    std::vector<std::string> middle(argv->begin() + 6, argv->end() - 4);
    EXPECT_EQ(middle, c.want);
    EXPECT_EQ((*argv)[0], "/usr/bin/nice");
    EXPECT_EQ(argv->back(), "9");
  }
}

TEST_F(VectorEmbedder, RefusesAServerBinaryOutsideTheStoreOrWritableByOthers) {
  std::ofstream(dir_ / "models" / "evil") << "#!/bin/sh\n";
  std::filesystem::permissions(dir_ / "models" / "evil", std::filesystem::perms::owner_all);
  write_card("../evil", "model.gguf");
  auto e = discover();
  ASSERT_TRUE(e);
  auto argv = e->server_command({"127.0.0.1", port_});
  ASSERT_FALSE(argv.ok());
  EXPECT_NE(argv.error().message.find("outside the model store"), std::string::npos);
  auto started = e->ensure_running();
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find("refusing to start"), std::string::npos);

  write_card("bin/embed-server", "model.gguf");
  std::filesystem::permissions(store_ / "bin" / "embed-server", std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  e = discover();
  ASSERT_TRUE(e);
  argv = e->server_command({"127.0.0.1", port_});
  ASSERT_FALSE(argv.ok());
  EXPECT_NE(argv.error().message.find("writable by other users"), std::string::npos);
}

TEST_F(VectorEmbedder, DiscoveryCases) {
  ::setenv("BRISEL_DISABLE_LOCAL_EMBED", "1", 1);
  EXPECT_FALSE(*LocalEmbedder::discover(std::nullopt));
  ::unsetenv("BRISEL_DISABLE_LOCAL_EMBED");
  std::ofstream(store_ / "generation.json") << R"({"modelId":"x"})";
  auto bad = LocalEmbedder::discover(std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("missing field `weightsPath`"), std::string::npos);
  ::setenv("KESTRUM_MODELS_DIR", (dir_ / "nothing").c_str(), 1);
  EXPECT_FALSE(*LocalEmbedder::discover(std::nullopt));
  ::setenv("KESTRUM_MODELS_DIR", "   ", 1);
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(resolve_models_root(), dir_ / "Models");
}

// The reply reader against a server that answers with chunks, a failure status or a
// malformed embedding list.
TEST(VectorEmbedReply, ChunkedStatusAndShapeErrors) {
  base::http::Server server;
  std::string mode;
  server.route_stream("POST", "/v1/embeddings", [&](const base::http::Request&, base::http::ResponseStream& out) {
    if (mode == "503") {
      out.respond(base::http::Response::text(503, std::string(1000, '<')));
      return;
    }
    std::string emb = "[";
    for (int i = 0; i < 300; ++i) emb += (i ? "," : "") + std::string(mode == "huge" && i == 3 ? "1e39" : "0.5");
    emb += "]";
    std::string body = mode == "short"    ? R"({"data":[{"index":0,"embedding":[1,2]}]})"
                       : mode == "fewer"  ? R"({"data":[{"index":0,"embedding":)" + emb + "}]}"
                                          : R"({"data":[{"index":1,"embedding":)" + emb +
                                               R"(},{"index":0,"embedding":)" + emb + "}]}";
    out.start(200, {{"Content-Type", "application/json"}});
    out.write(body.substr(0, 10));
    out.write(body.substr(10));
    out.finish();
  });
  server.route("GET", "/health", [](const base::http::Request&) { return base::http::Response::json(200, "{}"); });
  auto port = server.start();
  ASSERT_TRUE(port.ok());
  EmbedGenerationCard card;
  card.space_id = "s";
  card.recommended_mrl_dimensions = 256;
  card.default_port = *port;
  base::testing::TempDir* none = nullptr;
  (void)none;
  LocalEmbedder e("/nonexistent", card, std::filesystem::temp_directory_path());
  const struct {
    const char* mode;
    std::string error;
  } cases[] = {
      {"ok", ""},
      {"503", "embed HTTP 503: " + std::string(300, '<')},
      {"short", "embed cardinality mismatch: requested 2, got 1"},
      {"fewer", "embed cardinality mismatch: requested 2, got 1"},
      {"huge", "non-finite embedding value returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode = c.mode;
    auto r = e.embed_batch({"a", "b"}, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->size(), 2u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  mode = "ok";
  card.recommended_mrl_dimensions = 512;
  LocalEmbedder wide("/nonexistent", card, std::filesystem::temp_directory_path());
  auto r = wide.embed_batch({"a", "b"}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "embed dimension 300 smaller than target MRL dimension 512");
  card.default_host = "example.com";
  LocalEmbedder named("/nonexistent", card, std::filesystem::temp_directory_path());
  EXPECT_FALSE(named.is_healthy());
  server.stop();
}

}  // namespace
}  // namespace brisel::vector
