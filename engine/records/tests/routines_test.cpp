// Per-element steps: session pick, lint rule line, search query terms, keep step.
#include "engine/records/routines.hpp"

#include <gtest/gtest.h>

namespace brisel::records {
namespace {

TEST(Routines, FindSessionTakesTheFirstExactMatch) {
  std::vector<Session> sessions{{"a", "one", std::nullopt, false, 0}, {"B", "two", std::nullopt, true, 1},
                                {"B", "three", std::nullopt, true, 2}};
  EXPECT_EQ(find_session(sessions, "B")->slug, "two");
  EXPECT_FALSE(find_session(sessions, "b"));
  EXPECT_FALSE(find_session({}, "a"));
}

TEST(Routines, LintRulesKeepRepeatsOrSayClean) {
  EXPECT_EQ(lint_rules_text({}), "clean");
  EXPECT_EQ(lint_rules_text({{"warn", "r1", "m"}, {"error", "r1", "n"}, {"warn", "r2", "o"}}), "r1,r1,r2");
}

TEST(Routines, SearchQueryTerms) {
  const struct { const char* in; const char* want; } kCases[] = {
      {"foo bar", R"("foo" OR "bar")"},
      {R"("foo bar" baz)", R"("foo bar" OR "baz")"},
      {"--- foo ???", R"("foo")"},
      {"caf\xc3\xa9 \xd0\xbc\xd0\xb8\xd1\x80", "\"caf\xc3\xa9\" OR \"\xd0\xbc\xd0\xb8\xd1\x80\""},
      {"a\"b", R"("a" OR "b")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = sanitize_search_query(c.in);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  auto none = sanitize_search_query(" -- !! \"\" ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "query contains no keyword terms");
}

TEST(Routines, KeepOperationIsWrittenBare) {
  EXPECT_EQ(encode_text(keep_operation(3)), R"({"op":"keep","ids":[3]})");
}

}  // namespace
}  // namespace brisel::records
