#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "journal_format.hpp"
#include "session_context.hpp"
#include "session_errors.hpp"
#include "test_support.hpp"

namespace velinto::native {
namespace {

using namespace velinto::native::testing;
namespace Store = NativeSessionStore;

std::string msg(const std::string& role, const std::string& text, const std::string& extra = "") {
  return R"(,"message":{"role":")" + role + R"(","content":[{"type":"text","text":")" + text + R"("}])" + extra + "}";
}

class NativeStoreContext : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    resetStoreCaches();
  }
  // Lines are "id parent type payload".
  IndexedSession journal(const std::vector<std::string>& lines) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& l : lines) text += l + "\n";
    auto p = dir_ / "c.jsonl";
    writeFile(p, text);
    resetStoreCaches();
    return Store::index(p);
  }
  // The role and first text of each message, for compact comparison.
  static std::vector<std::string> shape(const SessionContext& ctx) {
    std::vector<std::string> out;
    for (const auto& m : ctx.messages) {
      std::string role = stringMember(m, "role") ? *stringMember(m, "role") : "?";
      std::string text;
      if (const std::string* s = stringMember(m, "summary")) text = *s;
      const kc::Json* content = lastMember(m, "content");
      if (content && content->is_array() && !content->items.empty()) {
        if (const std::string* t = stringMember(content->items[0], "text")) text = *t;
      }
      out.push_back(role + ":" + text);
    }
    return out;
  }
};

TEST_F(NativeStoreContext, CompactionKeepsSummaryThenKeptThenLater) {
  auto s = journal({
      entryLine("u1", "", "message", msg("user", "first")),
      entryLine("a1", "u1", "message", msg("assistant", "one", R"(,"provider":"p","model":"m")")),
      entryLine("s1", "a1", "message", R"(,"message":{"role":"system","content":"grounding"})"),
      entryLine("c0", "s1", "compaction", R"(,"summary":"old","firstKeptEntryId":"u1")"),
      entryLine("u2", "c0", "message", msg("user", "second")),
      entryLine("c1", "u2", "compaction", R"(,"summary":"sum","firstKeptEntryId":"a1","tokensBefore":10)"),
      entryLine("s2", "c1", "message", R"(,"message":{"role":"system","content":"kept after"})"),
      entryLine("u3", "s2", "message", msg("user", "third")),
  });
  auto ctx = Store::buildSessionContext(s.file, s, LeafSelection::current());
  // The later compaction wins; the system message before it is dropped, the one after kept;
  // the earlier compaction inside the kept range yields nothing.
  std::vector<std::string> want = {"compactionSummary:sum", "assistant:one", "user:second", "system:", "user:third"};
  EXPECT_EQ(shape(ctx), want);
  EXPECT_EQ(ctx.model, (ModelSelection{"p", "m"}));
  EXPECT_EQ(lastMember(ctx.messages[0], "tokensBefore")->number, 10);
}

TEST_F(NativeStoreContext, LeafSelectionAndPartialBranches) {
  auto s = journal({
      entryLine("u1", "", "message", msg("user", "a")),
      entryLine("u2", "u1", "message", msg("user", "b")),
      entryLine("x1", "missing", "message", msg("user", "orphan")),
      entryLine("u3", "u1", "message", msg("user", "c")),
  });
  EXPECT_EQ(shape(Store::buildSessionContext(s.file, s, LeafSelection::current())),
            (std::vector<std::string>{"user:a", "user:c"}));
  EXPECT_EQ(shape(Store::buildSessionContext(s.file, s, LeafSelection::entry("u2"))),
            (std::vector<std::string>{"user:a", "user:b"}));
  EXPECT_EQ(shape(Store::buildSessionContext(s.file, s, LeafSelection::entry("nope"))),
            (std::vector<std::string>{"user:a", "user:c"}));
  EXPECT_EQ(shape(Store::buildSessionContext(s.file, s, LeafSelection::entry("x1"))),
            (std::vector<std::string>{"user:orphan"}));
  auto empty = Store::buildSessionContext(s.file, s, LeafSelection::empty());
  EXPECT_TRUE(empty.messages.empty());
  EXPECT_EQ(empty.thinkingLevel, "off");
  EXPECT_FALSE(empty.model);
}

TEST_F(NativeStoreContext, ModelAndThinkingLevelFollowTheBranch) {
  auto s = journal({
      entryLine("m1", "", "model_change", R"(,"provider":"kestrum-auto","modelId":"kestrum-auto")"),
      entryLine("t1", "m1", "thinking_level_change", R"(,"thinkingLevel":"medium")"),
      entryLine("a1", "t1", "message", msg("assistant", "x", R"(,"provider":"p","model":"m")")),
  });
  auto ctx = Store::buildSessionContext(s.file, s, LeafSelection::current());
  EXPECT_EQ(ctx.model, (ModelSelection{"kestrum-auto", "kestrum-auto"}));
  EXPECT_EQ(ctx.thinkingLevel, "medium");
}

TEST_F(NativeStoreContext, EditsFoldToolResultsAndCustomRecordsFilter) {
  auto s = journal({
      entryLine("u1", "", "message", msg("user", "go")),
      entryLine("r1", "u1", "message", R"(,"message":{"role":"toolResult","toolCallId":"call1","toolName":"read","content":[{"type":"text","text":"long"}],"isError":false})"),
      entryLine("r2", "r1", "message", msg("user", "drop me")),
      entryLine("r3", "r2", "message", msg("user", "no content key")),
      entryLine("e1", "r3", "context_edit", R"(,"targetId":"r1","replacement":{"content":"folded"})"),
      entryLine("e2", "e1", "context_edit", R"(,"targetId":"r2","replacement":null)"),
      entryLine("e3", "e2", "context_edit", R"(,"targetId":"r3","replacement":{})"),
      entryLine("i1", "e3", "custom_message", R"(,"customType":"kestrum.instant","content":"x","display":true)"),
      entryLine("g1", "i1", "custom_message", R"(,"customType":"k","content":"y","details":{"gateSnapshot":true})"),
      entryLine("k1", "g1", "custom_message", R"(,"customType":"k","content":null,"display":false,"details":null)"),
      entryLine("b0", "k1", "branch_summary", R"(,"summary":"","fromId":"u1")"),
      entryLine("b1", "b0", "branch_summary", R"(,"summary":"gist","fromId":"u1")"),
  });
  auto ctx = Store::buildSessionContext(s.file, s, LeafSelection::current());
  EXPECT_EQ(shape(ctx), (std::vector<std::string>{"user:go", "toolResult:folded", "user:", "custom:", "branchSummary:gist"}));
  ASSERT_EQ(ctx.foldedToolResults.count("call1"), 1u);
  EXPECT_EQ(*stringMember(lastMember(ctx.foldedToolResults["call1"], "content")->items[0], "text"), "long");
  EXPECT_EQ(lastMember(ctx.messages[2], "content"), nullptr);  // a replacement without content removes it
  const kc::Json& custom = ctx.messages[3];
  EXPECT_TRUE(lastMember(custom, "content")->is_array());
  EXPECT_EQ(lastMember(custom, "details"), nullptr);
  EXPECT_EQ(lastMember(custom, "timestamp")->number, 1767323045678.0);
}

TEST_F(NativeStoreContext, ChangedFilesAndLoopsAreReported) {
  auto s = journal({entryLine("a", "b"), entryLine("b", "a")});
  try {
    Store::buildSessionContext(s.file, s, LeafSelection::current());
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Session ancestry loops at b.");  // the leaf, met again
  }
  auto ok = journal({entryLine("a", "")});
  auto truncated = ok;
  truncated.completeBytes += 100;  // the file is now shorter than the index says
  try {
    Store::buildSessionContext(ok.file, truncated, LeafSelection::current());
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Session file c.jsonl changed. Refresh to reopen it.");
  }
}

TEST_F(NativeStoreContext, TailOnlyIndexesAreCompletedFirst) {
  auto p = dir_ / "big.jsonl";
  writeFile(p, chainJournal(3000, std::string(900, 'p')));
  auto tail = Store::indexTail(p, 120);
  ASSERT_TRUE(tail.isTailOnly);
  auto ctx = Store::buildSessionContext(p, tail, LeafSelection::current());
  EXPECT_EQ(ctx.messages.size(), 3000u);
}

// A context built again after appends extends the one built before; whatever was appended
// or rewritten, it must equal a context read afresh from a copy of the journal.
TEST_F(NativeStoreContext, RebuildAfterAppendsEqualsAFreshRead) {
  struct Case {
    const char* name;
    std::vector<std::string> appended;
    std::function<void(std::string&)> rewrite;  // changes the earlier text in place
  };
  const std::vector<Case> cases = {
      {"messages and a custom message",
       {entryLine("u2", "a1", "message", msg("user", "more")),
        entryLine("c2", "u2", "custom_message", R"(,"customType":"k","content":"note","display":false)")},
       {}},
      {"model and thinking changes",
       {entryLine("m2", "a1", "model_change", R"(,"provider":"q","modelId":"n")"),
        entryLine("t2", "m2", "thinking_level_change", R"(,"thinkingLevel":"high")"),
        entryLine("a2", "t2", "message", msg("assistant", "two", R"(,"provider":"r","model":"o")"))},
       {}},
      {"a compaction", {entryLine("c3", "a1", "compaction", R"(,"summary":"sum","firstKeptEntryId":"a1")")}, {}},
      {"a context edit of an earlier result", {entryLine("e9", "a1", "context_edit", R"(,"targetId":"r1","replacement":null)")}, {}},
      {"a new branch from an earlier entry", {entryLine("u3", "u1", "message", msg("user", "other way"))}, {}},
      {"an earlier line rewritten in place",
       {},
       [](std::string& text) { text.replace(text.find("first"), 5, "FIRST"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = journal({
        entryLine("u1", "", "message", msg("user", "first")),
        entryLine("r1", "u1", "message",
                  R"(,"message":{"role":"toolResult","toolCallId":"call1","toolName":"read","content":[{"type":"text","text":"out"}],"isError":false})"),
        entryLine("a1", "r1", "message", msg("assistant", "one", R"(,"provider":"p","model":"m")")),
    });
    Store::buildSessionContext(s.file, s, LeafSelection::current());
    std::string text = readFile(s.file);
    if (c.rewrite) {
      c.rewrite(text);
      writeFile(s.file, text);  // same file, same inode
      Store::clearIndexCache();
    } else {
      for (const auto& line : c.appended) text += line + "\n";
      std::ofstream(s.file, std::ios::trunc | std::ios::binary) << text;
    }
    auto grown = Store::index(s.file);
    auto again = Store::buildSessionContext(grown.file, grown, LeafSelection::current());
    auto copy = dir_ / "copy.jsonl";
    std::filesystem::remove(copy);
    writeFile(copy, text);
    auto fresh = Store::buildSessionContext(copy, Store::index(copy), LeafSelection::current());
    auto render = [](const SessionContext& ctx) {
      std::string out = ctx.thinkingLevel + "|" + (ctx.model ? ctx.model->provider + "/" + ctx.model->modelId : "-");
      for (const auto& m : ctx.messages) out += "|" + kc::write_json(m);
      return out + "|" + std::to_string(ctx.foldedToolResults.size());
    };
    EXPECT_EQ(render(again), render(fresh));
  }
}

}  // namespace
}  // namespace velinto::native
