#include <gtest/gtest.h>
#include <sys/stat.h>

#include "journal_format.hpp"
#include "session_errors.hpp"
#include "session_runtime.hpp"
#include "ready_model.hpp"
#include "test_support.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;
namespace Store = NativeSessionStore;
namespace Runtime = NativeSessionRuntime;

class NativeStoreCreate : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    resetStoreCaches();
    useFileKeychain(dir_ / "keys");
    agent_ = (dir_ / "agent").string();
    writeFile(dir_ / "agent" / "models.json",
              R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:1/v1","api":"openai-completions","models":[{"id":"fake-model"}]}}})");
  }
  std::string agent_;
  NativeModelServices services_;
};

std::vector<kc::Json> records(const std::filesystem::path& p) {
  std::vector<kc::Json> out;
  std::string text = readFile(p);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    kc::Json v;
    std::string err;
    EXPECT_TRUE(kc::parse_json(std::string_view(text).substr(start, nl - start), v, err));
    out.push_back(v);
  }
  return out;
}

TEST_F(NativeStoreCreate, WritesHeaderModelAndLevelPrivatelyAndRegisters) {
  auto s = Runtime::createSession({.cwd = (dir_ / "proj" / ".." / "w").string(), .agentDir = agent_,
                                   .provider = "fake", .modelId = " fake-model ", .thinkingLevel = "high"},
                                  services_);
  auto recs = records(s.file);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(*stringMember(recs[0], "type"), "session");
  EXPECT_EQ(lastMember(recs[0], "version")->number, 3);
  EXPECT_EQ(*stringMember(recs[0], "cwd"), (dir_ / "w").string());
  EXPECT_TRUE(lastMember(recs[0], "native")->is_true());
  EXPECT_EQ(*stringMember(recs[1], "id"), "m0000001");
  EXPECT_EQ(*stringMember(recs[1], "modelId"), "fake-model");
  EXPECT_TRUE(lastMember(recs[1], "parentId")->is_null());
  EXPECT_EQ(*stringMember(recs[2], "parentId"), "m0000001");
  EXPECT_EQ(*stringMember(recs[2], "thinkingLevel"), "high");
  EXPECT_EQ(*stringMember(recs[0], "timestamp"), *stringMember(recs[2], "timestamp"));
  EXPECT_EQ(s.leafId, "t0000002");
  EXPECT_TRUE(s.nativeOwned);
  // Sorted keys and an escaped solidus, as the format asks.
  std::string text = readFile(s.file);
  EXPECT_EQ(text.substr(0, 9), R"({"cwd":"\)");
  struct stat st {};
  ASSERT_EQ(::stat(s.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(s.file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.file.parent_path().filename().string(), ProjectKey::cwdSlug((dir_ / "w").string()));
  std::string name = s.file.filename().string();
  EXPECT_EQ(name.substr(24), "_" + s.sessionId + ".jsonl");
  EXPECT_EQ(name.find(':'), std::string::npos);
  EXPECT_EQ(locateSessionFile(s.sessionId, agent_), s.file);
}

TEST_F(NativeStoreCreate, DefaultsAndRefusals) {
  // No model anywhere: two lines, level "off" (also for a non-string default level).
  writeFile(dir_ / "agent" / "settings.json", R"({"defaultThinkingLevel":5})");
  auto bare = Runtime::createSession({.cwd = "/tmp", .agentDir = agent_}, services_);
  auto recs = records(bare.file);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(lastMember(recs[1], "parentId")->is_null());
  EXPECT_EQ(*stringMember(recs[1], "thinkingLevel"), "off");
  // A configured default is written without a readiness check.
  writeFile(dir_ / "agent" / "settings.json",
            R"({"defaultProvider":"gone","defaultModel":"m","defaultThinkingLevel":"low"})");
  auto withDefault = Runtime::createSession({.cwd = "/tmp", .agentDir = agent_}, services_);
  recs = records(withDefault.file);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(*stringMember(recs[1], "provider"), "gone");
  EXPECT_EQ(*stringMember(recs[2], "thinkingLevel"), "low");

  const struct {
    const char* name;
    Runtime::CreateSessionRequest request;
  } kRefused[] = {
      {"provider without model", {.cwd = "/tmp", .agentDir = agent_, .provider = "fake"}},
      {"unknown provider", {.cwd = "/tmp", .agentDir = agent_, .provider = "nowhere", .modelId = "m"}},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    try {
      Runtime::createSession(c.request, services_);
      FAIL();
    } catch (const CommandFailure& f) {
      EXPECT_STREQ(f.what(), "The requested model is not available in this profile.");
    }
  }
  writeFile(dir_ / "agent" / "settings.json", "[1]");
  try {
    Runtime::createSession({.cwd = "/tmp", .agentDir = agent_}, services_);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_NE(std::string(f.what()).find("Expected a JSON object."), std::string::npos);
  }
}

TEST_F(NativeStoreCreate, SubagentSessionsAndTwoAtOnce) {
  auto child = Runtime::createSession({.cwd = "/anywhere", .agentDir = agent_,
                                       .destinationSubagent = Runtime::DestinationSubagent{"parent-1", "call-9"}},
                                      services_);
  EXPECT_EQ(child.file.parent_path(), std::filesystem::path(agent_) / "subagent-sessions");
  auto header = records(child.file)[0];
  EXPECT_EQ(*stringMember(header, "workerOf"), "parent-1");
  EXPECT_EQ(*stringMember(header, "parentToolCallId"), "call-9");
  auto a = Runtime::createSession({.cwd = "/tmp", .agentDir = agent_}, services_);
  auto b = Runtime::createSession({.cwd = "/tmp", .agentDir = agent_}, services_);
  EXPECT_NE(a.file, b.file);
}

TEST_F(NativeStoreCreate, TildeCwdAndEnvironmentAgentDir) {
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("PI_CODING_AGENT_DIR", agent_.c_str(), 1);
  auto s = Runtime::createSession({.cwd = "~/p/../q"}, services_);
  EXPECT_EQ(*stringMember(records(s.file)[0], "cwd"), (dir_ / "q").string());
  EXPECT_EQ(s.file.parent_path().parent_path(), std::filesystem::path(agent_) / "sessions");
  sessionPathRegistry().clear();
  EXPECT_EQ(locateSessionFile(s.sessionId, std::nullopt), s.file);
  ::unsetenv("PI_CODING_AGENT_DIR");
  ::setenv("HOME", savedHome.c_str(), 1);
}

// ---------------------------------------------------------------- paths and registry

class NativeStorePaths : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    resetStoreCaches();
  }
};

TEST_F(NativeStorePaths, SlugsFollowTheCanonicalPath) {
  std::string slug = ProjectKey::cwdSlug("/Users/ana/proj");
  EXPECT_EQ(slug.substr(0, 17), "--Users-ana-proj-");
  EXPECT_EQ(slug.size(), 17u + 12 + 2);
  EXPECT_EQ(ProjectKey::cwdSlug("/").substr(0, 7), "--root-");
  EXPECT_EQ(ProjectKey::cwdSlug("/caf\xc3\xa9").substr(0, 8), "--caf---");  // each byte of é becomes "-"
  EXPECT_EQ(legacySlug("/Users/ana/p:q/"), "--Users-ana-p-q--");
  std::string longPath = "/" + std::string(300, 'a');
  EXPECT_EQ(ProjectKey::cwdSlug(longPath).size(), 2u + 100 + 1 + 12 + 2);
}

TEST_F(NativeStorePaths, LocateMatchesIdsWithoutCaseAndThroughSymlinkedCwds) {
  const std::string agent = (dir_ / "agent").string();
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  const std::string canonical = (dir_ / "real").string();
  auto canonicalFile = dir_ / "agent" / "sessions" / ProjectKey::cwdSlug(canonical) / "2026-01-01T00-00-00-000Z_ABC.jsonl";
  writeFile(canonicalFile, std::string(kHeader) + "\n");
  EXPECT_EQ(locateSessionFile("abc", (dir_ / "link").string(), std::nullopt, agent), canonicalFile);
  sessionPathRegistry().clear();
  EXPECT_EQ(locateSessionFile("  abc \n", agent), canonicalFile);
  // A legacy folder named after the link path.
  auto legacyFile = dir_ / "agent" / "sessions" / legacySlug((dir_ / "link").string()) / "x_def.jsonl";
  writeFile(legacyFile, std::string(kHeader) + "\n");
  EXPECT_EQ(locateSessionFile("DEF", (dir_ / "link").string(), std::nullopt, agent), legacyFile);
  // Other working directories are not searched when one is given.
  sessionPathRegistry().clear();
  EXPECT_FALSE(locateSessionFile("abc", "/elsewhere", std::nullopt, agent));
  // A deleted registered file is dropped from the registry.
  registerSessionPath("abc", canonicalFile, agent);
  std::filesystem::remove(canonicalFile);
  EXPECT_FALSE(cachedSessionFile("ABC", agent));
  EXPECT_EQ(sessionPathRegistry().size(), 0u);
  EXPECT_FALSE(locateSessionFile("", agent));
}

TEST_F(NativeStorePaths, RegistryKeepsFiveHundredNewestRegistrations) {
  SessionPathRegistry registry;
  for (int i = 0; i < 500; ++i) registry.insert("/f" + std::to_string(i), "k" + std::to_string(i));
  registry.insert("/again", "k0");  // re-registering moves k0 to the newest, no eviction
  EXPECT_EQ(registry.size(), 500u);
  registry.insert("/new", "k500");  // evicts the oldest: k1
  EXPECT_EQ(registry.size(), 500u);
  EXPECT_TRUE(registry.get("k0"));
  EXPECT_FALSE(registry.get("k1"));
  EXPECT_EQ(*registry.get("k0"), "/again");
}

}  // namespace
}  // namespace velinto::native
