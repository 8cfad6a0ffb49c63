// Content extraction, feed texts and payload records: the pure readers of feed and
// journal values.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/conversation/content_extraction.hpp"
#include "app/conversation/feed_texts.hpp"
#include "app/conversation/payload_records.hpp"
#include "app/conversation/tests/test_support.hpp"

namespace velinto::conversation {
namespace {

using testing::parsed;

TEST(ConversationTexts, ContentParts) {
  const struct {
    const char* name;
    const char* json;
    std::optional<std::string> joinedText;
    std::size_t parts;
  } kCases[] = {
      {"empty string", R"("")", std::nullopt, 0},
      {"single object", R"({"type":"text","text":"x"})", std::nullopt, 0},
      {"empty text and thinking", R"([{"type":"text","text":""},{"type":"thinking","thinking":"t"}])", std::nullopt, 0},
      {"jpeg with bytes", R"([{"type":"image","mimeType":"image/jpeg","bytes":2048}])", "[image/jpeg, 2048 bytes]", 1},
      {"bytes as string", R"([{"type":"image","mimeType":"image/jpeg","bytes":"2048"}])", "[image/jpeg]", 1},
      {"unknown and untyped", R"([{"type":"audio"},{},7])", "[audio part]\n[unknown part]\n[content part this build cannot read]", 3},
      {"inline image only", R"([{"type":"image","data":"AAA"}])", std::nullopt, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kc::Json v = parsed(c.json);
    ContentParts parts = content(&v);
    EXPECT_EQ(parts.size(), c.parts);
    EXPECT_EQ(joined(parts), c.joinedText);
  }
  EXPECT_EQ(appending("x", {}).size(), 1u);
}

TEST(ConversationTexts, NumbersTimesAndToolCalls) {
  const struct {
    const char* json;
    std::optional<std::int64_t> want;
  } kInts[] = {{"12.5", 13}, {"-0.0", 0}, {"-1", std::nullopt}, {"1e19", std::nullopt}, {"true", std::nullopt}};
  for (const auto& c : kInts) {
    SCOPED_TRACE(c.json);
    kc::Json v = parsed(c.json);
    EXPECT_EQ(nonNegativeInt64(&v), c.want);
  }
  const struct {
    const char* json;
    std::optional<std::int64_t> want;
  } kTimes[] = {{"1700000000", 1700000000000},
                {"1700000000123", 1700000000123},
                {R"("1700000000")", 1700000000000},
                {R"("2026-03-01T10:00:00.250+01:00")", 1772355600250},
                {R"("2026-03-01T10:00:00")", std::nullopt},
                {"0", std::nullopt},
                {"null", std::nullopt}};
  for (const auto& c : kTimes) {
    SCOPED_TRACE(c.json);
    kc::Json v = parsed(c.json);
    EXPECT_EQ(epochMs(&v), c.want);
  }
  kc::Json message = parsed(R"({"content":[{"type":"toolCall","id":"a","parentCallId":"p","parent_call_id":"q","arguments":{"z":1,"a":[2]}},
                                           {"type":"toolCall","id":"b","parentToolCallId":"","parentCallId":"p"},{"type":"toolCall"}]})");
  auto calls = toolCalls(&message);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].parentId, "p");
  EXPECT_EQ(calls[0].arguments, R"({"a":[2],"z":1})");
  EXPECT_EQ(calls[1].parentId, "");
}

TEST(ConversationTexts, FeedTexts) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    const char* json;
    std::optional<std::string> want;
  } kLabels[] = {{R"("2026-03-01T10:05:00Z")", "01/03 10:05"},
                 {R"("2026-03-01T10:05:00")", "01/03 10:05"},
                 {R"("x-yT1234")", std::nullopt},
                 {R"("dayT12:34:56")", "12:34"},
                 {"0", std::nullopt},
                 {"1772359500000", "01/03 10:05"}};
  for (const auto& c : kLabels) {
    SCOPED_TRACE(c.json);
    kc::Json v = parsed(c.json);
    EXPECT_EQ(clockLabel(&v), c.want);
  }
  std::string lines(200, 'a');
  lines[10] = '\n';
  std::string ex = excerpt(lines);
  EXPECT_EQ(ex.substr(0, 12), "aaaaaaaaaa\\n");
  EXPECT_EQ(ex.substr(ex.size() - 15), "\xE2\x80\xA6 (200 bytes)");
  EXPECT_EQ(ex.size(), 160u + 1 + 15);  // one line feed shown as two characters
  EXPECT_EQ(excerpt(""), " (0 bytes)");

  auto env = parseGoalContinuationEnvelope("[Goal Continuation: \"say \"hi\" (rev 1) now\" (rev 4)]\n  Lanes: todo:2|in_progress:1|test:1|done:3|odd:x");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->objective, "say \"hi\" (rev 1) now");
  EXPECT_EQ(env->totalCount, 7);
  EXPECT_EQ(env->inProgressCount, 2);
  EXPECT_EQ(env->doneCount, 3);
  auto bare = parseGoalContinuationEnvelope("[Goal Continuation: no bracket\nLanes: other:4");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->objective);
  EXPECT_EQ(bare->totalCount, 0);
  EXPECT_FALSE(parseGoalContinuationEnvelope("hello"));

  EXPECT_EQ(harnessContinuationTitle("\n\nfast_session auto-continue: x", false), "Auto-continue");
  EXPECT_FALSE(harnessContinuationTitle("fast_session auto-continue: x", true));
  EXPECT_EQ(harnessContinuationTitle("[watcher tick]", false), "monitor");
  EXPECT_EQ(childIDFromFile("/a/2026-01-01_abc.jsonl"), "abc");
  EXPECT_EQ(childIDFromFile("/a/name_.jsonl"), "name_");
}

TEST(ConversationTexts, PayloadRecords) {
  auto monitor = decodeMonitor(parsed(R"({"cost":{"total":0.12},"contextTokens":5})"));
  ASSERT_TRUE(monitor);
  EXPECT_DOUBLE_EQ(*monitor->cost, 0.12);
  EXPECT_FALSE(decodeMonitor(parsed(R"({"cost":-1})"))->cost);
  EXPECT_FALSE(decodeMonitor(parsed(R"({"model":"m"})")));

  MonitorStats s;
  s.contextPercent = 150;
  EXPECT_EQ(s.contextFraction(), 1.0);
  s.contextPercent.reset();
  s.contextTokens = 50000;
  s.contextWindow = 200000;
  EXPECT_EQ(s.contextFraction(), 0.25);
  s.contextWindow = 0;
  EXPECT_FALSE(s.contextFraction());

  UsageMeter meter;
  meter.pricedCalls = 3;
  meter.reportedCalls = 1;
  meter.cost = 2.5;
  auto fromMeter = MonitorStats::fromMeter(meter, 10);
  EXPECT_EQ(fromMeter.cost, 2.5);
  EXPECT_TRUE(fromMeter.costEstimated);
  EXPECT_FALSE(fromMeter.inputTokens);

  ManagedWorker w;
  for (auto [model, want] : {std::pair<const char*, std::optional<std::string>>{"a/b/c", "c"}, {"plain", "plain"},
                             {"/", "/"}, {"", std::nullopt}}) {
    w.model = model;
    EXPECT_EQ(w.shortModel(), want) << model;
  }
  EXPECT_FALSE(decodeCommands(nullptr, true));
  EXPECT_TRUE(decodeCommands(nullptr, false)->empty());
  kc::Json list = parsed(R"([{"name":"s","description":"","source":"skill","path":"/p"},{"name":"t","description":"","source":"x"}])");
  auto cmds = decodeCommands(&list, true);
  ASSERT_TRUE(cmds);
  EXPECT_EQ((*cmds)[0].path, "/p");
}

}  // namespace
}  // namespace velinto::conversation
