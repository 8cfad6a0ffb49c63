#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <limits>

#include "json/json.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::parse;

namespace {

std::string parse_error(std::string_view text) {
  Json v;
  std::string err;
  EXPECT_FALSE(kc::parse_json(text, v, err)) << text;
  return err;
}

}  // namespace

TEST(JsonValue, PutFindRemovePushKeepOrderAndKinds) {
  Json v;
  EXPECT_EQ(v.find("a"), nullptr);
  v.put("a", Json::number_value(1));
  EXPECT_TRUE(v.is_object());
  v.put("b", Json::number_value(2));
  v.put("a", Json::number_value(3));  // replaced in place
  EXPECT_EQ(kc::write_json(v), R"({"a":3,"b":2})");

  Json arr = Json::array();
  arr.push(Json::number_value(1));
  arr.put("x", Json::boolean_value(true));  // becomes an object holding only x
  EXPECT_EQ(kc::write_json(arr), R"({"x":true})");

  Json obj = parse(R"({"k":1,"k":2})");
  EXPECT_EQ(obj.find("k")->number, 1);
  obj.put("k", Json::number_value(9));
  EXPECT_EQ(kc::write_json(obj), R"({"k":9,"k":2})");
  EXPECT_TRUE(obj.remove("k"));
  EXPECT_EQ(obj.find("k")->number, 2);
  EXPECT_TRUE(obj.remove("k"));
  EXPECT_FALSE(obj.remove("k"));

  Json o2 = Json::object();
  EXPECT_EQ(o2.push(Json()), 0u);
  EXPECT_TRUE(o2.is_array());
  EXPECT_EQ(Json::number_value(5).str_or("fb"), "fb");
  EXPECT_EQ(Json::string("s").find("a"), nullptr);
}

TEST(JsonValue, CopiesAreDeepAndMovesEmptyTheSource) {
  Json a = parse(R"({"x":[1,{"y":2}]})");
  Json b = a;
  b.find("x")->items[1].put("y", Json::number_value(7));
  EXPECT_EQ(kc::write_json(a), R"({"x":[1,{"y":2}]})");
  Json c = std::move(b);
  EXPECT_TRUE(b.members.empty());
  EXPECT_TRUE(b.is_object());
  // Assigning a value's own member to it must not read freed memory.
  Json d = parse(R"({"inner":{"z":1}})");
  d = *d.find("inner");
  EXPECT_EQ(kc::write_json(d), R"({"z":1})");
  Json e = parse(R"({"inner":{"z":1}})");
  e = std::move(*e.find("inner"));
  EXPECT_EQ(kc::write_json(e), R"({"z":1})");
}

TEST(JsonParse, Errors) {
  const struct {
    const char* name;
    std::string_view text;
    std::string want;
  } kCases[] = {
      {"empty", "", "unexpected end of input at byte 0"},
      {"spaces", "   ", "unexpected end of input at byte 3"},
      {"trailing", "1 2", "trailing bytes after JSON value"},
      {"bad exponent", "1e", "invalid exponent at byte 2"},
      {"lone minus", "-", "invalid number at byte 1"},
      {"bad literal", "tru", "invalid literal at byte 0"},
      {"unterminated string", "\"abc", "unterminated string at byte 4"},
      {"bad escape", "\"\\q\"", "invalid escape at byte 3"},
      {"truncated escape", "\"\\", "truncated escape at byte 2"},
      {"short unicode", "\"\\u12\"", "truncated unicode escape at byte 3"},
      {"bad unicode", "\"\\u12G4\"", "invalid unicode escape at byte 3"},
      {"array separator", "[1 2]", "expected ',' or ']' at byte 3"},
      {"object colon", "{\"a\" 1}", "expected ':' at byte 5"},
      {"object key", "{1:2}", "expected string at byte 1"},
      {"unterminated array", "[1,", "unexpected end of input at byte 3"},
      {"unterminated object", "{\"a\":1", "unterminated object at byte 6"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

TEST(JsonParse, NumbersLiteralsAndEscapes) {
  EXPECT_EQ(parse("+5").number, 5);
  EXPECT_EQ(parse(".5").number, 0.5);
  EXPECT_EQ(parse("-.5").number, -0.5);
  EXPECT_EQ(parse("1.").number, 1);
  EXPECT_EQ(parse("007").number, 7);
  EXPECT_EQ(parse("\"\\ud83d\\ude00\"").text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse("\"\\ud83dx\"").text, "\xEF\xBF\xBDx");
  EXPECT_EQ(parse("\"\\ud83d\\u0041\"").text, "\xEF\xBF\xBD" "A");
  EXPECT_EQ(parse("\"\\udc00\"").text, "\xED\xB0\x80");
  EXPECT_EQ(parse("\"a\\/b\\n\"").text, "a/b\n");
  Json dup = parse(R"({"a":1,"a":2})");
  EXPECT_EQ(dup.members.size(), 2u);
}

TEST(JsonParse, NestingIsLimitedTo128) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  std::string deep = std::string(129, '[') + std::string(129, ']');
  parse(ok);
  EXPECT_EQ(parse_error(deep).rfind("nesting too deep", 0), 0u);
  // Truncated deep input fails without exhausting anything.
  parse_error(std::string(100000, '['));
}

TEST(JsonWrite, NumbersAndStrings) {
  const struct {
    double v;
    const char* want;
  } kNumbers[] = {{999999999999999.0, "999999999999999"}, {1e15, "1000000000000000"}, {2.5, "2.5"},
                  {0.1, "0.10000000000000001"}, {1e17, "1e+17"}, {-0.0, "0"}, {3.0, "3"},
                  {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"}};
  for (const auto& c : kNumbers) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(kc::write_json(Json::number_value(c.v)), c.want);
  }
  EXPECT_EQ(kc::write_json(Json::string_value(std::string("\x01", 1))), "\"\\u0001\"");
  EXPECT_EQ(kc::write_json(Json::string("\xC3\xA9/\"\\\b\f\n\r\t")), "\"\xC3\xA9/\\\"\\\\\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(kc::write_json(parse(R"({"a":[true,false,null,"x"],"b":{}})")), R"({"a":[true,false,null,"x"],"b":{}})");
}

TEST(JsonWrite, Utf8SafeWriterReplacesInvalidSequences) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"valid", "a\xC3\xA9", "\"a\xC3\xA9\""},
      {"lone continuation", "a\x80" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"truncated lead", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\""},
      {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\""},
      {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json doc = Json::object();
    doc.put(c.in, Json::string_value(c.in));
    std::string out = kc::write_json_utf8_safe(doc);
    EXPECT_EQ(out, "{" + c.want + ":" + c.want + "}");
    EXPECT_TRUE(kc::is_valid_utf8(out));
  }
}

TEST(JsonMeasure, Table) {
  EXPECT_EQ(kc::json_measure(Json()), 4);
  EXPECT_EQ(kc::json_measure(Json::boolean_value(false)), 5);
  EXPECT_EQ(kc::json_measure(Json::number_value(123456789)), 12);
  EXPECT_EQ(kc::json_measure(Json::string("a\"b")), 2 + 1 + 2 + 1);
  EXPECT_EQ(kc::json_measure(parse("[1,2]")), 2 + 13 + 13);
  EXPECT_EQ(kc::json_measure(parse(R"({"ab":null})")), 2 + 2 + 4 + 4 + 1);
  EXPECT_EQ(kc::json_measure(Json::object()), 2);
}

TEST(TopLevelScanner, Cases) {
  const std::vector<std::string_view> want = {"id", "v"};
  const struct {
    const char* name;
    std::string_view text;
    bool ok;
    std::string error;
    std::vector<std::string> values;
  } kCases[] = {
      {"empty object", "{}", true, "", {}},
      {"empty line", "", false, "record is not a JSON object", {}},
      {"array", "[1]", false, "record is not a JSON object", {}},
      {"trailing comma", "{\"id\":1,", false, "unterminated record object", {}},
      {"number id", "{\"id\":42}", true, "", {"42"}},
      {"id twice", "{\"id\":1,\"x\":2,\"id\":\"b\"}", true, "", {"1", "\"b\""}},
      {"array with bracket in string", "{\"v\":[\"]\",{\"a\":\"}\"}],\"id\":7}", true, "", {"[\"]\",{\"a\":\"}\"}]", "7"}},
      {"escaped key", "{\"i\\u0064\":true}", true, "", {"true"}},
      {"escaped quote in string", "{\"id\":\"a\\\"b\"}", true, "", {"\"a\\\"b\""}},
      {"key not string", "{id:1}", false, "record key is not a string", {}},
      {"no colon", "{\"id\" 1}", false, "record member without ':'", {}},
      {"unterminated key", "{\"id", false, "unterminated record key", {}},
      {"bad separator", "{\"id\":1 2}", false, "expected ',' or '}' in record", {}},
      {"unterminated value", "{\"v\":[1,2", false, "malformed record member value", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<kc::TopField> out;
    std::string err;
    bool ok = kc::scan_top_level(c.text.data(), c.text.size(), want, out, err);
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    std::vector<std::string> values;
    for (auto& f : out) values.emplace_back(f.value);
    EXPECT_EQ(values, c.values);
  }
}

TEST(Utf8, HeadTailExcerpt) {
  std::string ae = "a\xC3\xA9";
  EXPECT_EQ(kc::utf8_head(ae, 2), ae);
  EXPECT_EQ(kc::utf8_head(ae, 1), "a");
  EXPECT_EQ(kc::utf8_head(ae, 0), "");
  EXPECT_EQ(kc::utf8_tail(ae, 1), "\xC3\xA9");
  EXPECT_EQ(kc::utf8_tail(ae, 5), ae);
  EXPECT_EQ(kc::utf8_codepoints(ae), 2);
  std::string hundred(100, 'x');
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>('a' + i % 26);
  std::string ex = kc::utf8_excerpt(hundred, 10, 10);
  EXPECT_EQ(ex, hundred.substr(0, 10) + "\n[... stripped 80 bytes; original in session history ...]\n" + hundred.substr(90));
  EXPECT_EQ(kc::utf8_excerpt(hundred, 50, 50), hundred);
  // A cut inside a character moves to its boundary.
  std::string e3 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  std::string cut = kc::utf8_excerpt(e3, 3, 3);
  EXPECT_EQ(cut.substr(0, 2), "\xC3\xA9");
}

// The scanner's member values, parsed, equal the full parser's members for random
// objects whose strings hold quotes, backslashes and brackets.
TEST(TopLevelScanner, AgreesWithTheParserOnRandomObjects) {
  std::mt19937 rng(99);
  std::function<Json(int)> random_value = [&](int depth) -> Json {
    switch (rng() % (depth > 3 ? 4 : 6)) {
      case 0: return Json::number_value(static_cast<double>(static_cast<int>(rng() % 2000) - 1000) / 8);
      case 1: return Json::boolean_value(rng() % 2);
      case 2: return Json();
      case 3: {
        static const char* kPieces[] = {"a", "\"", "\\", "]", "}", "{", "[", ",", ":", " ", "\n", "\xC3\xA9", "\\\""};
        std::string s;
        for (int i = rng() % 12; i > 0; --i) s += kPieces[rng() % std::size(kPieces)];
        return Json::string_value(s);
      }
      case 4: {
        Json a = Json::array();
        for (int i = rng() % 4; i > 0; --i) a.push(random_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int i = rng() % 4; i > 0; --i) o.put("k" + std::to_string(rng() % 5), random_value(depth + 1));
        return o;
      }
    }
  };
  const std::vector<std::string_view> wanted = {"k0", "k1", "k2", "k3", "k4"};
  for (int round = 0; round < 500; ++round) {
    Json doc = Json::object();
    for (int i = rng() % 6; i > 0; --i) doc.members.emplace_back("k" + std::to_string(rng() % 5), random_value(0));
    std::string text = kc::write_json(doc);
    std::vector<kc::TopField> fields;
    std::string err;
    ASSERT_TRUE(kc::scan_top_level(text.data(), text.size(), wanted, fields, err)) << text << ": " << err;
    ASSERT_EQ(fields.size(), doc.members.size()) << text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].key, doc.members[i].first);
      Json value;
      ASSERT_TRUE(kc::parse_json(fields[i].value, value, err)) << fields[i].value;
      EXPECT_EQ(kc::write_json(value), kc::write_json(doc.members[i].second));
    }
  }
}

// The string skipper reads 64 bytes at a time and works out escapes with bit masks; a
// plain left-to-right walk is the reference. Random texts of quotes, backslashes and
// letters, at every length around the block sizes, in a buffer that ends exactly where
// the text ends (so a read past the end shows under the sanitizers).
TEST(TopLevelScanner, StringEndMatchesAPlainWalk) {
  auto plain_end = [](const char* open, const char* end) -> const char* {
    bool escaped = false;
    for (const char* p = open + 1; p < end; ++p) {
      if (escaped) {
        escaped = false;
      } else if (*p == '\\') {
        escaped = true;
      } else if (*p == '"') {
        return p + 1;
      }
    }
    return nullptr;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = 1 + rng() % 200;
    // Mostly letters and backslash runs, few quotes, so strings often run long.
    const unsigned quote_odds = 2 + rng() % 60;
    std::vector<char> text(size);
    text[0] = '"';
    for (std::size_t i = 1; i < size; ++i) {
      unsigned r = rng() % quote_odds;
      text[i] = r == 0 ? '"' : r < 4 ? '\\' : 'a';
    }
    const char* begin = text.data();
    const char* end = begin + size;
    const char* want = plain_end(begin, end);
    ASSERT_EQ(kc::skip_string(begin, end), want) << "round " << round << ": " << std::string(begin, size);
    ASSERT_EQ(kc::skip_string_sse2(begin, end), want) << "round " << round << ": " << std::string(begin, size);
  }
}
