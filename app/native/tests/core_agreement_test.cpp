// The native core's journal index and the session store's index read the same files the
// same way: entries, tree, header values, byte ranges and the leaf.
#include <gtest/gtest.h>

#include <random>

#include "journal/session_index.hpp"
#include "session_runtime.hpp"
#include "ready_model.hpp"
#include "test_support.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;

void expectSameIndex(const std::filesystem::path& p) {
  kc::MappedFile file;
  kc::SessionIndex core;
  kc::Error err;
  ASSERT_TRUE(kc::load_session(p.string(), file, core, err)) << err.message;
  resetStoreCaches();
  IndexedSession ours = NativeSessionStore::index(p);
  EXPECT_EQ(core.session_id, ours.sessionId);
  EXPECT_EQ(core.cwd, ours.cwd);
  EXPECT_EQ(core.native, ours.nativeOwned);
  EXPECT_EQ(core.leaf_id, ours.leafId.value_or(""));
  ASSERT_EQ(core.entries.size(), ours.entries.size());
  for (std::size_t i = 0; i < ours.entries.size(); ++i) {
    SCOPED_TRACE(ours.entries[i].id);
    EXPECT_EQ(core.entries[i].id, ours.entries[i].id);
    EXPECT_EQ(core.entries[i].type, ours.entries[i].type);
    EXPECT_EQ(core.entries[i].parent_id, ours.entries[i].parentId.value_or(""));
    EXPECT_EQ(core.entries[i].offset, static_cast<std::uint64_t>(ours.entries[i].offset));
    EXPECT_EQ(core.entries[i].length, static_cast<std::uint64_t>(ours.entries[i].length));
  }
}

class NativeStoreCoreAgreement : public base::testing::TempDir {};

TEST_F(NativeStoreCoreAgreement, JournalsWrittenHere) {
  resetStoreCaches();
  NativeModelServices services;
  useFileKeychain(std::filesystem::temp_directory_path() / "velinto-native-test-keys");
  auto s = NativeSessionRuntime::createSession({.cwd = "/w/p", .agentDir = (dir_ / "agent").string()}, services);
  std::mt19937 rng(3);
  const char* kinds[] = {"message", "custom", "compaction", "model_change", "branch_summary", "custom_message"};
  for (int i = 0; i < 300; ++i) {
    std::string type = kinds[rng() % 6];
    kc::Json fields = kc::Json::object();
    kc::Json message = kc::Json::object();
    message.put("role", kc::Json::string(i % 2 ? "user" : "assistant"));
    message.put("content", kc::Json::string_value("text / with \"quotes\" and caf\xc3\xa9 " + std::to_string(i)));
    fields.put("message", message);
    fields.put("summary", kc::Json::string("s"));
    fields.put("customType", kc::Json::string("k"));
    s = NativeSessionRuntime::appendEntry(s, type, fields);
  }
  expectSameIndex(s.file);
}

TEST_F(NativeStoreCoreAgreement, HandWrittenBranchesAndPadding) {
  std::string text = std::string(kHeader) + "\n\n";
  text += entryLine("a", "") + "\n" + entryLine("b", "a") + "\n   \n" + entryLine("c", "a") + "\n" +
          entryLine("d", "gone", "custom", R"(,"customType":"x","data":{"nested":["]","}"]})") + "\n";
  auto p = dir_ / "h.jsonl";
  writeFile(p, text);
  expectSameIndex(p);
}

}  // namespace
}  // namespace velinto::native
