#include <gtest/gtest.h>

#include "outline/outline.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::fixture;
using kctest::take;
using kctest::TempDir;

namespace {

Json outline(const std::string& path, const char* format, int limit = 2) {
  return take(kc_message_outline_json(path.c_str(), format, limit));
}

std::vector<std::string> field_of(const Json& doc, const char* key) {
  std::vector<std::string> out;
  for (const Json& m : doc.find("messages")->items) {
    const Json* v = m.find(key);
    out.push_back(v->is_string() ? v->text : kc::write_json(*v));
  }
  return out;
}

kc::TopField field(std::string_view value) { return kc::TopField{"k", value}; }

}  // namespace

TEST(OutlineReaders, SpanStrTimesAndPrefixStrings) {
  EXPECT_EQ(kc::span_str(field("null")), "null");
  EXPECT_EQ(kc::span_str(field(" 42 ")), "42");
  EXPECT_EQ(kc::span_str(field("\"a\\nb\"")), "a\nb");
  const struct {
    const char* value;
    std::int64_t want;
  } kTimes[] = {{"1700000000", 1700000000000}, {"1700000000000", 1700000000000}, {"0", 5}, {"-3", 5},
                {"\"not a date\"", 5}, {"\"2023-11-14T22:13:20.123Z\"", 1700000000123}, {"true", 5}};
  for (const auto& c : kTimes) {
    SCOPED_TRACE(c.value);
    std::int64_t t = 5;
    kc::span_timestamp_ms(field(c.value), t);
    EXPECT_EQ(t, c.want);
  }
  std::string decoded = kc::decode_json_string_span("\"\\u00e9\\ud83d\\ude00\"", 20, 64);
  EXPECT_EQ(decoded, "\xC3\xA9\xED\xA0\xBD\xED\xB8\x80");
  std::string out;
  EXPECT_FALSE(kc::extract_prefix_string(R"({"id":"a\"b",)", "\"id\"", out));
  EXPECT_TRUE(kc::extract_prefix_string(R"({"parentId" : null,)", "\"parentId\"", out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(kc::extract_prefix_string(R"({"id":"abc",)", "\"id\"", out));
  EXPECT_EQ(out, "abc");
}

TEST(OutlineReaders, ContentSpansAndPreviews) {
  const struct {
    const char* name;
    const char* value;
    std::string text;
    bool media, tool_only;
  } kCases[] = {
      {"text and image", R"([{"type":"text","text":"hi"},{"type":"image"}])", "hi", true, false},
      {"only tool results", R"([{"type":"tool_result","content":"x"}])", "", false, true},
      {"tool result and image", R"([{"type":"tool_result"},{"type":"image"}])", "", true, false},
      {"two texts", R"([{"type":"text","text":"a"},{"type":"input_text","text":"b"}])", "a b", false, false},
      {"number text", R"([{"type":"tool_result"},{"type":"text","text":5}])", "", false, false},
      {"thinking and tool use", R"([{"type":"thinking","text":"t"},{"type":"tool_use","text":"u"}])", "", false, false},
      {"media member", R"([{"type":"other","media":{}}])", "", true, false},
      {"content member", R"([{"content":"from content"}])", "from content", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kc::ContentSpan s = kc::extract_content_span(c.value);
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.has_media, c.media);
    EXPECT_EQ(s.tool_results_only, c.tool_only);
  }
  std::string long_text = "\"" + std::string(5000, 'a') + "\"";
  kc::ContentSpan s = kc::extract_content_span(long_text);
  EXPECT_EQ(s.text.size(), 1200u);
  EXPECT_EQ(kc::clean_preview(s.text).size(), 180u);
  EXPECT_EQ(kc::clean_preview("<system-reminder>x</system-reminder> the words"), "the words");
  EXPECT_EQ(kc::clean_preview("keep <system-reminder>rest"), "keep");
  EXPECT_EQ(kc::clean_preview("pre <USER_REQUEST>the ask</USER_REQUEST> post"), "the ask");
  EXPECT_EQ(kc::clean_preview(" a \t\n b "), "a b");
  EXPECT_EQ(kc::clean_preview(" \n\t "), "");
  EXPECT_EQ(kc::clean_preview(std::string(179, 'a') + "\xC3\xA9"), std::string(179, 'a'));
}

TEST(Outline, PiJournalFollowsTheLastBranch) {
  Json doc = outline(fixture("transcripts/pi.jsonl"), nullptr);
  EXPECT_EQ(doc.find("format")->text, "pi");
  EXPECT_EQ(doc.find("totalLines")->number, 7);
  EXPECT_EQ(doc.find("branchEntries")->number, 5);
  EXPECT_EQ(field_of(doc, "id"), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  EXPECT_EQ(field_of(doc, "preview"), (std::vector<std::string>{"Fix the bug", "Looking", "[Attachment]", "[Media]"}));
  EXPECT_EQ(field_of(doc, "timestampMs")[3], "1700000000000");
  EXPECT_EQ(doc.find("tailAnchorId")->text, "u2");
  EXPECT_EQ(doc.members.back().first, "elapsedMicros");
}

TEST(Outline, ClaudeCodeBranchCompactBoundaryAndHydration) {
  Json doc = outline(fixture("transcripts/claude.jsonl"), "claude-hydration", 1);
  EXPECT_EQ(doc.find("format")->text, "claude");
  EXPECT_EQ(doc.find("branchEntries")->number, 7);
  auto ids = field_of(doc, "id");
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"c1", "c2", "c5"}));
  EXPECT_EQ(ids[3].rfind("cc-byte-", 0), 0u);
  EXPECT_EQ(doc.find("records")->items.size(), 5u);
  EXPECT_EQ(doc.find("tailAnchorId")->text, ids[3]);
  std::vector<std::string> keys;
  for (auto& m : doc.members) keys.push_back(m.first);
  EXPECT_EQ(keys[keys.size() - 3], "tailAnchorOffset");
  EXPECT_EQ(keys[keys.size() - 2], "records");
  Json detected = outline(fixture("transcripts/claude.jsonl"), "auto");
  EXPECT_EQ(detected.find("format")->text, "claude");
  EXPECT_EQ(detected.find("records"), nullptr);
}

TEST(Outline, FlatDialects) {
  Json codex = outline(fixture("transcripts/codex.jsonl"), nullptr);
  EXPECT_EQ(codex.find("format")->text, "codex");
  EXPECT_EQ(codex.find("totalLines")->number, 8);
  EXPECT_EQ(codex.find("branchEntries")->number, 8);
  EXPECT_EQ(field_of(codex, "id"), (std::vector<std::string>{"cdx-ru-3", "cdx-ra-6", "cdx-a-7"}));
  EXPECT_EQ(field_of(codex, "preview"), (std::vector<std::string>{"codex user", "[Media]", "item text"}));

  Json agy = outline(fixture("transcripts/antigravity.jsonl"), nullptr);
  EXPECT_EQ(agy.find("format")->text, "antigravity");
  auto ids = field_of(agy, "id");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "agy-u-7");
  EXPECT_EQ(ids[1].rfind("agy-a-byte-", 0), 0u);
  EXPECT_EQ(field_of(agy, "preview")[1], "from response");
  EXPECT_EQ(field_of(agy, "timestampMs")[0], "1767323045000");

  Json generic = outline(fixture("transcripts/generic.jsonl"), nullptr);
  EXPECT_EQ(generic.find("format")->text, "generic");
  EXPECT_EQ(field_of(generic, "id"), (std::vector<std::string>{"g1", "msg-4"}));
  EXPECT_EQ(field_of(generic, "timestampMs")[0], "1767323045000");
  Json cursor = outline(fixture("transcripts/generic.jsonl"), "Cursor");
  EXPECT_EQ(field_of(cursor, "preview").back(), "hello");
}

TEST(Outline, FormatsEmptyFilesAndDetection) {
  TempDir dir;
  std::string empty = dir.write("e.jsonl", "");
  Json hyd = outline(empty, "claude-hydration");
  EXPECT_EQ(hyd.find("format")->text, "claude");
  EXPECT_TRUE(hyd.find("tailAnchorId")->is_null());
  EXPECT_EQ(kc::write_json(*hyd.find("records")), "[]");
  EXPECT_EQ(outline(empty, "Nonsense").find("format")->text, "nonsense");
  EXPECT_EQ(outline(empty, nullptr).find("format")->text, "auto");
  std::string some = dir.write("s.jsonl", "{\"role\":\"user\",\"content\":\"x\"}\n");
  Json unknown = outline(some, "Nonsense");
  EXPECT_EQ(kctest::error_code(unknown), "invalid_format");
  EXPECT_EQ(kctest::error_message(unknown), "Unknown session format: nonsense");
  EXPECT_EQ(kctest::error_message(outline(some, "AUTO")), "Unknown session format: auto");
  // Detection goes on past lines that decide nothing, within the first MiB.
  const std::string pi_header = R"({"type":"session","version":3,"id":"x"})" "\n";
  std::string seventh = dir.write("7.jsonl", std::string("{}\n{}\n{}\n{}\n{}\n{}\n") + pi_header);
  EXPECT_EQ(outline(seventh, nullptr).find("format")->text, "pi");
  std::string filler;
  while (filler.size() < (1u << 20)) filler += R"({"type":"queue-operation","operation":"enqueue"})" "\n";
  EXPECT_EQ(outline(dir.write("far.jsonl", filler + pi_header), nullptr).find("format")->text, "generic");
  std::string both = dir.write("b.jsonl", R"({"type":"session","parentUuid":"x"})" "\n");
  EXPECT_EQ(outline(both, nullptr).find("format")->text, "pi");
  EXPECT_EQ(kctest::error_code(outline(dir.path(), nullptr)), "file_unreadable");
  // Five messages and limit 2: the anchor is the fourth.
  std::string five;
  for (int i = 0; i < 5; ++i) five += "{\"role\":\"user\",\"content\":\"m" + std::to_string(i) + "\"}\n";
  Json anchored = outline(dir.write("5.jsonl", five), "generic", 2);
  EXPECT_EQ(anchored.find("tailAnchorId")->text, "msg-4");
}

TEST(Outline, LongPiLinesAreCutUnlessTheyAreToolResults) {
  TempDir dir;
  std::string pad(2000, 'p');
  std::string j = R"({"type":"session","version":3,"id":"s"})" "\n";
  j += R"({"type":"message","id":"u","parentId":null,"message":{"role":"user","content":"long )" + pad + R"("}})" "\n";
  j += R"({"type":"message","id":"t","parentId":"u","message":{"role":"toolResult","content":")" + pad + R"("}})" "\n";
  Json doc = outline(dir.write("long.jsonl", j), "pi");
  EXPECT_EQ(field_of(doc, "id"), (std::vector<std::string>{"u"}));
  EXPECT_EQ(doc.find("branchEntries")->number, 2);
  EXPECT_EQ(field_of(doc, "preview")[0].size(), 180u);
}
