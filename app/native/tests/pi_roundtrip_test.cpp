// The real Pi coding agent and this session store share the journal format: a journal Pi
// wrote loads, indexes and resumes here, and a journal written here is resumed by Pi.
#include <gtest/gtest.h>

#include "journal_format.hpp"
#include "journal/session_index.hpp"
#include "session_context.hpp"
#include "session_runtime.hpp"
#include "ready_model.hpp"
#include "test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;
namespace peers = testbed::peers;
namespace Store = NativeSessionStore;
namespace Runtime = NativeSessionRuntime;

std::string textOf(const kc::Json& message) {
  const kc::Json* content = lastMember(message, "content");
  if (!content) return "";
  if (content->is_string()) return content->text;
  std::string out;
  if (content->is_array()) {
    for (const auto& block : content->items) {
      if (const std::string* t = stringMember(block, "text")) out += *t;
    }
  }
  return out;
}

std::string roleOf(const kc::Json& message) {
  const std::string* r = stringMember(message, "role");
  return r ? *r : "";
}

TEST(NativeStorePiPeer, JournalWrittenByPiLoadsIndexesAndResumesHere) {
  resetStoreCaches();
  peers::ScratchDir scratch("native-store-pi");
  auto journal = peers::generate_pi_journal(scratch.path(), {"say hi", "[tool] run echo hi", "and once more"});
  ASSERT_TRUE(journal) << journal.error().message;

  auto full = Store::index(*journal);
  EXPECT_TRUE(full.complete);
  EXPECT_FALSE(full.sessionId.empty());
  EXPECT_FALSE(full.nativeOwned);  // Pi writes no "native" flag
  ASSERT_TRUE(full.leafId);
  // The native core's index agrees on every entry.
  kc::MappedFile mapped;
  kc::SessionIndex core;
  kc::Error err;
  ASSERT_TRUE(kc::load_session(journal->string(), mapped, core, err)) << err.message;
  ASSERT_EQ(core.entries.size(), full.entries.size());
  for (std::size_t i = 0; i < core.entries.size(); ++i) {
    EXPECT_EQ(core.entries[i].id, full.entries[i].id);
    EXPECT_EQ(core.entries[i].offset, static_cast<std::uint64_t>(full.entries[i].offset));
  }
  resetStoreCaches();
  auto tail = Store::indexTail(*journal, 8);
  EXPECT_EQ(tail.leafId, full.leafId);

  // The context holds the three prompts, the tool round trip and the answers, in order.
  auto ctx = Store::buildSessionContext(*journal, full, LeafSelection::current());
  std::vector<std::string> roles;
  std::string all;
  for (const auto& m : ctx.messages) {
    roles.push_back(roleOf(m));
    all += roleOf(m) + ":" + textOf(m) + "\n";
  }
  EXPECT_NE(all.find("user:say hi"), std::string::npos) << all;
  EXPECT_NE(all.find("toolResult:hi"), std::string::npos) << all;
  EXPECT_NE(all.find("user:and once more"), std::string::npos) << all;
  EXPECT_EQ(roles.front(), "user");
  EXPECT_EQ(roles.back(), "assistant");
  ASSERT_TRUE(ctx.model);
  EXPECT_EQ(ctx.model->provider, "fake");
  EXPECT_EQ(ctx.model->modelId, "fake-model");

  // Resuming here appends to Pi's journal as a child of its last entry.
  kc::Json message = kc::Json::object();
  message.put("role", kc::Json::string("user"));
  kc::Json blocks = kc::Json::array();
  kc::Json block = kc::Json::object();
  block.put("type", kc::Json::string("text"));
  block.put("text", kc::Json::string("continued natively"));
  blocks.push(block);
  message.put("content", blocks);
  message.put("timestamp", kc::Json::number_value(static_cast<double>(nowMillis())));
  kc::Json fields = kc::Json::object();
  fields.put("message", message);
  auto resumed = Runtime::appendEntry(full, "message", fields);
  EXPECT_EQ(resumed.entries.back().parentId, full.leafId);
  resetStoreCaches();
  auto again = Store::index(*journal);
  EXPECT_EQ(again.entries.size(), full.entries.size() + 1);
  auto ctx2 = Store::buildSessionContext(*journal, again, LeafSelection::current());
  EXPECT_EQ(textOf(ctx2.messages.back()), "continued natively");
}

TEST(NativeStorePiPeer, JournalWrittenHereIsResumedByPi) {
  resetStoreCaches();
  peers::ScratchDir scratch("native-store-pi-resume");
  auto endpoint = peers::ScriptedEndpoint::start();
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  auto setup = peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;

  // A native session in Pi's agent directory, with one finished exchange.
  NativeModelServices services;
  useFileKeychain(std::filesystem::temp_directory_path() / "velinto-native-test-keys");
  auto s = Runtime::createSession({.cwd = setup->workdir.string(), .agentDir = setup->config_dir.string(),
                                   .provider = "fake", .modelId = "fake-model"},
                                  services);
  auto textMessage = [](const std::string& role, const std::string& text) {
    kc::Json m = kc::Json::object();
    m.put("role", kc::Json::string_value(role));
    kc::Json blocks = kc::Json::array();
    kc::Json block = kc::Json::object();
    block.put("type", kc::Json::string("text"));
    block.put("text", kc::Json::string_value(text));
    blocks.push(block);
    m.put("content", blocks);
    m.put("timestamp", kc::Json::number_value(static_cast<double>(nowMillis())));
    if (role == "assistant") {
      m.put("api", kc::Json::string("openai-completions"));
      m.put("provider", kc::Json::string("fake"));
      m.put("model", kc::Json::string("fake-model"));
      m.put("stopReason", kc::Json::string("stop"));
      // Pi reads "usage" of every assistant message when it loads a session; without it
      // Pi stops with "Cannot read properties of undefined (reading 'input')".
      kc::Json usage;
      std::string err;
      kc::parse_json(R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,)"
                     R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})",
                     usage, err);
      m.put("usage", usage);
    }
    kc::Json fields = kc::Json::object();
    fields.put("message", m);
    return fields;
  };
  s = Runtime::appendEntry(s, "message", textMessage("user", "remember the word periwinkle"));
  s = Runtime::appendEntry(s, "message", textMessage("assistant", "I will remember periwinkle."));

  auto run = peers::run_agent(*setup, {"--session-dir", s.file.parent_path().string(), "--continue", "-p",
                                       "which word did I ask you to remember?"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;

  // The model request carried the earlier exchange.
  bool sawHistory = false;
  for (const auto& line : (*endpoint)->log_lines()) {
    if (line.find("chat/completions") == std::string::npos) continue;
    if (line.find("remember the word periwinkle") != std::string::npos &&
        line.find("I will remember periwinkle.") != std::string::npos &&
        line.find("which word did I ask you to remember?") != std::string::npos) {
      sawHistory = true;
    }
  }
  EXPECT_TRUE(sawHistory);

  // Pi appended its turn to the same journal, continuing the tree; it still indexes here.
  resetStoreCaches();
  auto after = Store::index(s.file);
  EXPECT_TRUE(after.complete);
  ASSERT_GT(after.entries.size(), s.entries.size());
  const std::size_t firstNew = s.entries.size();
  EXPECT_EQ(after.entries[firstNew - 1].id, *s.leafId);
  auto ctx = Store::buildSessionContext(s.file, after, LeafSelection::current());
  std::string all;
  for (const auto& m : ctx.messages) all += roleOf(m) + ":" + textOf(m) + "\n";
  EXPECT_NE(all.find("user:remember the word periwinkle"), std::string::npos) << all;
  EXPECT_NE(all.find("user:which word did I ask you to remember?"), std::string::npos) << all;
}

}  // namespace
}  // namespace velinto::native
