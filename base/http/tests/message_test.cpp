#include "base/http/message.hpp"
#include "base/http/sse.hpp"

#include <gtest/gtest.h>

using namespace base::http;

TEST(Headers, NamesCompareWithoutCase) {
  Headers h{{"Content-Type", "a"}, {"X-One", "1"}};
  EXPECT_EQ(h.get("content-type"), "a");
  h.add("x-one", "2");
  EXPECT_EQ(h.get("X-ONE"), "1");  // the first one wins
  h.set("X-One", "3");
  EXPECT_EQ(h.get("x-one"), "3");
  EXPECT_EQ(h.fields().size(), 2u);
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("content-type"));
}

TEST(BearerToken, OnlyTheExactTokenPasses) {
  const struct {
    const char* name;
    const char* header;  // nullptr: no Authorization header
    bool ok;
  } kCases[] = {
      {"exact", "Bearer s3cret", true},
      {"scheme in other case", "bearer s3cret", true},
      {"extra spaces", "Bearer   s3cret ", true},
      {"prefix of the token", "Bearer s3cre", false},
      {"token plus more", "Bearer s3cret2", false},
      {"other scheme", "Basic s3cret", false},
      {"empty", "", false},
      {"missing", nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r;
    if (c.header) r.headers.add("Authorization", c.header);
    EXPECT_EQ(has_bearer_token(r, "s3cret"), c.ok);
  }
  Request r;
  r.headers.add("Authorization", "Bearer ");
  EXPECT_FALSE(has_bearer_token(r, ""));  // no token configured never lets anyone in
}

TEST(JsonEscape, ControlCharactersAndQuotes) {
  EXPECT_EQ(json_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
}

TEST(SseParser, Cases) {
  const struct {
    const char* name;
    std::string_view in;
    std::vector<SseEvent> want;
  } kCases[] = {
      {"one event", "event: a\ndata: x\n\n", {{"a", "x", ""}}},
      {"no event name", "data: {\"k\":1}\n\n", {{"", "{\"k\":1}", ""}}},
      {"crlf", "event: a\r\ndata: x\r\n\r\n", {{"a", "x", ""}}},
      {"cr only", "data: x\r\r", {{"", "x", ""}}},
      {"multi-line data", "data: a\ndata:\ndata: b\n\n", {{"", "a\n\nb", ""}}},
      {"comment skipped", ": ping\n\ndata: x\n\n", {{"", "x", ""}}},
      {"id and unknown field", "id: 7\nretry: 5\ndata: x\n\n", {{"", "x", "7"}}},
      {"no space after colon", "data:x\n\n", {{"", "x", ""}}},
      {"unfinished event held back", "data: x\n", {}},
      {"two events", "data: 1\n\ndata: 2\n\n", {{"", "1", ""}, {"", "2", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SseParser whole;
    EXPECT_EQ(whole.feed(c.in), c.want);
    // Any split of the bytes gives the same events.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
      SseParser p;
      auto events = p.feed(c.in.substr(0, cut));
      auto rest = p.feed(c.in.substr(cut));
      events.insert(events.end(), rest.begin(), rest.end());
      EXPECT_EQ(events, c.want) << "split at " << cut;
    }
  }
}

TEST(SseParser, ReadsWhatFormatSseWrites) {
  const std::pair<std::string, std::string> kEvents[] = {
      {"message_start", R"({"type":"message_start"})"}, {"", "[DONE]"}, {"x", "line one\nline two"}, {"", ""}};
  std::string wire;
  for (const auto& [e, d] : kEvents) wire += format_sse(e, d);
  SseParser p;
  auto events = p.feed(wire);
  ASSERT_EQ(events.size(), std::size(kEvents));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event, kEvents[i].first);
    EXPECT_EQ(events[i].data, kEvents[i].second);
  }
  EXPECT_FALSE(p.has_partial());
}
