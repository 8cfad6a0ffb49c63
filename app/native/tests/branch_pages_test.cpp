#include <gtest/gtest.h>

#include "app/conversation/projection.hpp"
#include "branch_pages.hpp"
#include "session_errors.hpp"
#include "test_support.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;
namespace Store = NativeSessionStore;

std::string say(const std::string& role, const std::string& content) {
  return R"(,"message":{"role":")" + role + R"(","content":)" + content + "}";
}
const std::string kUnseen = say("assistant", R"([{"type":"thinking","thinking":"hmm"},{"type":"toolCall","id":"c","name":"ls","arguments":{}}])");

class NativeBranchPages : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    resetStoreCaches();
  }
  IndexedSession journal(const std::vector<std::string>& lines, const std::string& name = "c.jsonl") {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& l : lines) text += l + "\n";
    writeFile(dir_ / name, text);
    resetStoreCaches();
    return Store::index(dir_ / name);
  }
  // A chain "<prefix>1".."<prefix>n" of entries with the given payload, after `parent`.
  static void chain(std::vector<std::string>& lines, const std::string& prefix, int n, std::string parent,
                    const std::string& payload) {
    for (int i = 1; i <= n; ++i) {
      std::string id = prefix + std::to_string(i);
      lines.push_back(entryLine(id, parent, "message", payload));
      parent = id;
    }
  }
  static std::string idOf(const std::string& line) {
    auto at = line.find(R"("id":")") + 6;
    return line.substr(at, line.find('"', at) - at);
  }
};

// What counts as a visible message decides how far the first page walks: with the
// candidate visible the page stops at the first visible message below it, else it walks
// on to the root.
TEST_F(NativeBranchPages, FirstPageWalksUntilTwoVisibleMessages) {
  struct Case {
    const char* name;
    std::string payload;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"user text as a plain string", say("user", R"("hello")"), true},
      {"user text of white space only", say("user", R"(" \n ")"), false},
      {"user text block of white space", say("user", R"([{"type":"text","text":"  "}])"), false},
      {"assistant with reasoning and a tool call only", kUnseen, false},
      {"assistant with an image", say("assistant", R"([{"type":"image","mimeType":"image/png","data":"AA=="}])"), true},
      {"assistant with media", say("assistant", R"([{"type":"media"}])"), true},
      {"assistant text after a tool call", say("assistant", R"([{"type":"toolCall","id":"x"},{"type":"text","text":"ok"}])"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = {entryLine("m0", "", "model_change", R"(,"provider":"p","modelId":"m")"),
                                      entryLine("A", "m0", "message", say("user", R"("first")"))};
    chain(lines, "f", 125, "A", kUnseen);
    lines.push_back(entryLine("C", "f125", "message", c.payload));
    auto s = journal(lines);
    BranchPage page = Store::readBranchPage(s.file, s, 120, std::nullopt, std::nullopt);
    EXPECT_EQ(page.lines.size(), 127u);  // the model change is walked but never read
    EXPECT_EQ(page.historyFirst.value_or("-"), c.visible ? "A" : "m0");
    EXPECT_EQ(page.historyBefore.value_or("-"), c.visible ? "A" : "-");
    EXPECT_EQ(idOf(page.lines.front()), "A");
    EXPECT_EQ(idOf(page.lines.back()), "C");
  }
}

TEST_F(NativeBranchPages, EarlierPagesFollowLimitTargetAndBudget) {
  std::vector<std::string> lines;
  chain(lines, "e", 700, "", say("user", R"("x")"));
  auto s = journal(lines);
  // 120 entries before e700, then the next page from where that one stopped.
  BranchPage one = Store::readBranchPage(s.file, s, 120, std::string("e700"), std::nullopt);
  EXPECT_EQ(one.lines.size(), 120u);
  EXPECT_EQ(one.historyFirst.value_or("-"), "e580");
  // A target 500 entries back: the page runs to it and stops right after it.
  BranchPage jump = Store::readBranchPage(s.file, s, 120, std::string("e700"), std::string("e200"));
  EXPECT_EQ(jump.lines.size(), 500u);
  EXPECT_EQ(jump.historyFirst.value_or("-"), "e200");
  // A target the index does not hold: an ordinary page.
  EXPECT_EQ(Store::readBranchPage(s.file, s, 120, std::string("e700"), std::string("nope")).lines.size(), 120u);
  // The root has nothing before it.
  BranchPage none = Store::readBranchPage(s.file, s, 120, std::string("e1"), std::nullopt);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_FALSE(none.historyFirst);
  try {
    Store::earlierPageFrames(s, "e1", std::nullopt);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "The earlier-history cursor is already at the start.");
  }

  // Lines of 5 MiB: an earlier page stops before the entry that would pass 12 MiB, and the
  // next page begins with it; a 13 MiB line at the start of a page is taken alone.
  const std::string five(5 * 1024 * 1024, 'b'), thirteen(13 * 1024 * 1024, 'c');
  auto big = journal({entryLine("g1", "", "message", say("user", "\"" + thirteen + "\"")),
                      entryLine("g2", "g1", "message", say("user", "\"" + five + "\"")),
                      entryLine("g3", "g2", "message", say("user", "\"" + five + "\"")),
                      entryLine("g4", "g3", "message", say("user", "\"" + five + "\"")),
                      entryLine("g5", "g4", "message", say("user", R"("leaf")"))},
                     "big.jsonl");
  BranchPage budget = Store::readBranchPage(big.file, big, 120, std::string("g5"), std::nullopt);
  ASSERT_EQ(budget.lines.size(), 2u);
  EXPECT_EQ(budget.historyBefore.value_or("-"), "g3");
  BranchPage alone = Store::readBranchPage(big.file, big, 120, std::string("g2"), std::nullopt);
  ASSERT_EQ(alone.lines.size(), 1u);
  EXPECT_EQ(idOf(alone.lines[0]), "g1");
}

TEST_F(NativeBranchPages, ChangedJournalsLoopsAndTailIndexes) {
  std::vector<std::string> lines;
  chain(lines, "e", 10, "", say("user", R"("x")"));
  auto s = journal(lines);
  // Appended lines are allowed and not shown.
  appendFile(s.file, entryLine("late", "e10", "message", say("user", R"("new")")) + "\n");
  EXPECT_EQ(idOf(Store::readBranchPage(s.file, s, 120, std::nullopt, std::nullopt).lines.back()), "e10");
  // Another file under the same name is refused before anything is read.
  std::filesystem::remove(s.file);
  writeFile(s.file, std::string(kHeader) + "\n" + lines[0] + "\n");
  try {
    Store::readBranchPage(s.file, s, 120, std::nullopt, std::nullopt);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Session file c.jsonl changed. Refresh to reopen it.");
  }
  auto loop = journal({entryLine("a", "b"), entryLine("b", "a")}, "loop.jsonl");
  try {
    Store::readBranchPage(loop.file, loop, 120, std::nullopt, std::nullopt);
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Session ancestry loops at b.");
  }

  // A tail index whose second visible message lies before the tail: indexed in full first.
  std::vector<std::string> long_ = {entryLine("v1", "", "message", say("user", R"("old")"))};
  chain(long_, "u", 3000, "v1",
        say("assistant", R"([{"type":"thinking","thinking":")" + std::string(900, 't') + R"("}])"));
  auto full = journal(long_, "long.jsonl");
  resetStoreCaches();
  auto tail = Store::indexTail(full.file, 120);
  ASSERT_TRUE(tail.isTailOnly);
  BranchPage page = Store::readBranchPage(tail.file, tail, 120, std::nullopt, std::nullopt);
  EXPECT_EQ(page.historyFirst.value_or("-"), "v1");
  EXPECT_EQ(page.lines.size(), 3001u);
  // An earlier page on a tail index that does not reach the cursor's ancestry re-indexes.
  EarlierPage earlier = Store::earlierPageFrames(tail, "u200", std::nullopt);
  EXPECT_FALSE(earlier.indexed.isTailOnly);
  EXPECT_EQ(earlier.frames.size(), 122u);
}

TEST_F(NativeBranchPages, BranchFoldOfThinkingAndModel) {
  auto s = journal({
      entryLine("t1", "", "thinking_level_change", R"(,"thinkingLevel":"low")"),
      entryLine("t2", "t1", "thinking_level_change", R"(,"thinkingLevel":"high")"),
      entryLine("t3", "t2", "thinking_level_change", ""),
      entryLine("m1", "t3", "model_change", R"(,"provider":"kestrum-auto","modelId":"kestrum-auto")"),
      entryLine("a1", "m1", "message", R"(,"message":{"role":"assistant","content":"x","provider":"q","model":"n"})"),
  });
  auto state = Store::restoredBranchState(s);
  EXPECT_EQ(state.thinkingLevel, "high");
  ASSERT_TRUE(state.model);
  EXPECT_EQ(state.model->provider, "kestrum-auto");

  auto other = journal({
      entryLine("m1", "", "model_change", R"(,"provider":"p","modelId":"m")"),
      entryLine("a1", "m1", "message", R"(,"message":{"role":"assistant","content":"x","provider":"q","model":"n"})"),
      entryLine("m2", "a1", "model_change", R"(,"provider":"r")"),
  }, "o.jsonl");
  state = Store::restoredBranchState(other);
  EXPECT_EQ(state.thinkingLevel, "off");
  EXPECT_EQ(state.model, (ModelSelection{"q", "n"}));
}

// The frames feed a real conversation projection: the snapshot with its cursor, rows
// byte for byte, the closed reason, and an earlier page put in front.
TEST_F(NativeBranchPages, FramesFeedTheConversationProjection) {
  std::vector<std::string> lines;
  chain(lines, "e", 300, "", say("user", R"("x")"));
  lines.push_back(entryLine("odd", "e300", "message", say("assistant", R"([{"type":"text","text":"caf\u00e9  \"q\""}])")));
  auto s = journal(lines);
  BranchPage page = Store::readBranchPage(s.file, s, 120, std::nullopt, std::nullopt);
  auto frames = Store::restoredSnapshotFrames(s, page);
  ASSERT_EQ(frames.size(), page.lines.size() + 3);
  EXPECT_EQ(frames[page.lines.size()], "{\"type\":\"entry\",\"entry\":" + lines.back() + "}\n");
  EXPECT_EQ(frames.back(), "{\"type\":\"closed\",\"reason\":\"saved\"}\n");

  conversation::ConversationProjection projection({"W", "S", 3}, std::nullopt);
  using Kind = conversation::Outcome::Kind;
  auto hello = R"({"type":"hello","protocol":3,"workspaceId":"W","surfaceId":"S","sessionId":"s1","cwd":"/w","busy":false,"hasPendingMessages":false,"thinkingLevel":"off","models":[]})";
  ASSERT_NE(projection.consume(hello).kind, Kind::failed);
  for (const auto& frame : frames) ASSERT_NE(projection.consume(frame).kind, Kind::failed) << frame;
  EXPECT_EQ(projection.phase.kind, conversation::ConversationProjection::Phase::Kind::closed);
  EXPECT_EQ(projection.historyBefore.value_or("-"), page.historyBefore.value_or("?"));
  const std::size_t rowsBefore = projection.store.rows.size();

  EarlierPage earlier = Store::earlierPageFrames(s, *projection.historyBefore, std::nullopt);
  for (const auto& frame : earlier.frames) ASSERT_NE(projection.consume(frame).kind, Kind::failed) << frame;
  EXPECT_GT(projection.store.rows.size(), rowsBefore);
  EXPECT_EQ(projection.historyBefore.value_or("-"), "e62");  // first page e182..odd, this one e62..e181

  // A journal ending in a cut-off record restores what is complete, marked so.
  appendFile(s.file, R"({"type":"message","id":"cut")");
  resetStoreCaches();
  auto cut = Store::index(s.file);
  EXPECT_EQ(Store::restoredSnapshotFrames(cut, Store::readBranchPage(cut.file, cut, 120, std::nullopt, std::nullopt)).back(),
            "{\"type\":\"closed\",\"reason\":\"saved_incomplete\"}\n");
  // A session without entries: cursors and leaf null, then the ends.
  auto empty = journal({}, "empty.jsonl");
  auto bare = Store::restoredSnapshotFrames(empty, Store::readBranchPage(empty.file, empty, 120, std::nullopt, std::nullopt));
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_NE(bare[0].find(R"("leafId":null)"), std::string::npos);
  EXPECT_NE(bare[0].find(R"("historyBefore":null)"), std::string::npos);
}

}  // namespace
}  // namespace velinto::native
