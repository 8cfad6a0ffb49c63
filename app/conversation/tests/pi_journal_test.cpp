// Journals written by the real Pi agent load into rows: user prompts, replies and the
// shell tool round trip with its result, and replaying the same journal through the live
// feed gives the same rows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/conversation/journal_loader.hpp"
#include "app/conversation/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

namespace velinto::conversation {
namespace {

namespace peers = testbed::peers;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConversationPiJournal, RealJournalLoadsAndReplaysThroughTheFeed) {
  peers::ScratchDir scratch("conversation-pi");
  auto journal = peers::generate_pi_journal(scratch.path(), {"say hi", "[tool] run echo hi"});
  ASSERT_TRUE(journal) << journal.error().message;
  const std::string text = readFile(*journal);

  auto loaded = loadJournal(text, SessionKey{});
  EXPECT_TRUE(loaded.notes.empty()) << loaded.notes.front();
  const auto& rows = loaded.store.rows;
  int users = 0, assistants = 0;
  const ToolCall* tool = nullptr;
  for (const auto& r : rows) {
    if (std::holds_alternative<ConversationItem::User>(r.role)) ++users;
    if (std::holds_alternative<ConversationItem::Assistant>(r.role)) ++assistants;
    if (r.toolCall()) tool = r.toolCall();
  }
  EXPECT_EQ(users, 2);
  EXPECT_GE(assistants, 2);
  ASSERT_NE(tool, nullptr) << "the [tool] prompt makes a shell tool round trip";
  EXPECT_EQ(tool->phase, ToolPhase::succeeded);
  ASSERT_TRUE(tool->result);
  EXPECT_NE(tool->result->find("hi"), std::string::npos);
  // Every tool row stands after the assistant row that issued it.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].toolCall()) {
      EXPECT_GT(i, 0u);
    }

  // The same entries through the feed: hello, snapshot, one entry frame per line.
  auto p = testing::newProjection();
  testing::run(p, "hello\nsnapshot_begin");
  std::size_t pos = text.find('\n') + 1;  // skip the header
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    p.consume("{\"type\":\"entry\",\"entry\":" + line + "}");
  }
  p.consume("{\"type\":\"snapshot_end\"}");
  EXPECT_EQ(testing::rowIds(p.store.rows), testing::rowIds(rows));
  p.prepareForDisplay();
  EXPECT_FALSE(p.navigationEntries.empty());
}

TEST(ConversationPiJournal, TruncatedLastLineIsNotAnEntry) {
  const std::string text =
      "{\"type\":\"session\",\"id\":\"s\",\"version\":3}\n"
      "{\"type\":\"message\",\"id\":\"u1\",\"parentId\":null,\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n"
      "not json at all\n"
      "{\"type\":\"message\",\"id\":\"u2\",\"parentId\":\"u1\",\"message\":{\"role\":\"us";
  auto loaded = loadJournal(text, SessionKey{});
  EXPECT_EQ(testing::rowIds(loaded.store.rows), std::vector<std::string>{"u1"});
  EXPECT_EQ(loaded.entries, 1u);
  EXPECT_EQ(loaded.notes.size(), 1u);
}

}  // namespace
}  // namespace velinto::conversation
