#include "engine/skills/canonical_json.hpp"

#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills {
namespace {

std::string canonical(std::string_view json) {
  auto v = records::parse_value(json);
  EXPECT_TRUE(v.ok()) << json;
  auto out = encode_canonical_skill_json(*v);
  if (auto* e = std::get_if<SkillError>(&out)) return "error: " + e->message;
  return std::get<std::string>(out);
}

TEST(CanonicalJson, EncodesByteExactForms) {
  const struct {
    const char* name;
    std::string_view in, want;
  } cases[] = {
      {"members sorted, arrays kept", R"({"b":1,"a":[true,false,null],"aa":"x"})",
       R"({"a":[true,false,null],"aa":"x","b":1})"},
      {"nested objects sorted", R"({"z":{"y":1,"x":{}},"a":[]})", R"({"a":[],"z":{"x":{},"y":1}})"},
      {"white space dropped", " [ 1 , { \"k\" : \"v\" } ] ", R"([1,{"k":"v"}])"},
      {"smallest integer", "-9223372036854775808", "-9223372036854775808"},
      {"largest integer", "18446744073709551615", "18446744073709551615"},
      {"2^63", "9223372036854775808", "9223372036854775808"},
      {"zero", "0", "0"},
      {"escapes", "\"\\b\\f\\n\\r\\u0000\\u0001\"", "\"\\b\\f\\n\\r\\u0000\\u0001\""},
      {"unicode escape read back as UTF-8", "\"\\u00e9\\ud83d\\ude00\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"float", "1.0", "error: floats are not valid in canonical skill documents"},
      {"half", "0.5", "error: floats are not valid in canonical skill documents"},
      {"exponent", "1e3", "error: floats are not valid in canonical skill documents"},
      {"nested float", R"({"a":{"b":[1,2,[0.5]]}})", "error: floats are not valid in canonical skill documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(c.in), c.want);
  }
}

TEST(CanonicalJson, StringEscapesOnlyWhatJsonRequires) {
  // tab, quote, backslash, U+001F, '/', DEL, e-acute
  records::Value v(std::string("\t\"\\\x1F/\x7F\xC3\xA9"));
  auto out = encode_canonical_skill_json(v);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), std::string("\"\\t\\\"\\\\\\u001f/\x7F\xC3\xA9\""));
}

TEST(CanonicalJson, MembersSortByUtf16CodeUnits) {
  // U+1F600 is written as the surrogate pair D83D DE00, which sorts below U+FF01 although
  // its code point is larger; byte order would put it last.
  records::Value v = records::Value::object();
  v.set("\xEF\xBC\x81", 1);      // U+FF01
  v.set("\xF0\x9F\x98\x80", 2);  // U+1F600
  v.set("a", 3);
  v.set("ab", 4);
  auto out = encode_canonical_skill_json(v);
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), "{\"a\":3,\"ab\":4,\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\x81\":1}");
}

TEST(CanonicalJson, RefusesTextThatIsNotUtf8) {
  for (std::string bad : {std::string("\xC3"), std::string("\xED\xA0\x80"), std::string("\xC0\xAF")}) {
    records::Value as_value(bad);
    auto out = encode_canonical_skill_json(as_value);
    ASSERT_TRUE(std::holds_alternative<SkillError>(out));
    EXPECT_EQ(std::get<SkillError>(out).code, SkillErrorCode::FORMAT_INVALID);
    records::Value as_key = records::Value::object();
    as_key.set(bad, 1);
    EXPECT_TRUE(std::holds_alternative<SkillError>(encode_canonical_skill_json(as_key)));
  }
}

TEST(CanonicalJson, DomainDigestHashesTagZeroByteAndPayload) {
  // Known answers from b3sum over the tag, one zero byte and the canonical bytes, e.g.
  // printf 'brisel.skill.cursor.v1\0{}' | b3sum.
  auto d = domain_digest_json(domain_tag::kCursor, records::Value::object());
  ASSERT_TRUE(std::holds_alternative<std::string>(d));
  EXPECT_EQ(std::get<std::string>(d), "blake3:0a3efccbfde42952d6f8a4cc96dfe99e9c772b18c95f0b509afd833682583dd6");
  // The members are digested in canonical order: {"a":"é","b":[1,-2],"z":{"x":true,"y":null}}.
  auto doc = records::parse_value(R"({"z":{"y":null,"x":true},"b":[1,-2],"a":"\u00e9"})");
  ASSERT_TRUE(doc.ok());
  auto e = domain_digest_json(domain_tag::kEvent, *doc);
  ASSERT_TRUE(std::holds_alternative<std::string>(e));
  EXPECT_EQ(std::get<std::string>(e), "blake3:bba2b4a6a036ddcf4159a0d93fa24e32dad374bbdc4c1406cbc174c06e737a78");
  EXPECT_EQ(tagged_digest(domain_tag::kPolicy, "absent|"),
            "blake3:948f45185309eb2524d03d99d0c313560f28ee5cb3d15ea9d64fb65c2d9a3db0");

  auto refused = domain_digest_json(domain_tag::kEvent, records::Value(0.5));
  ASSERT_TRUE(std::holds_alternative<SkillError>(refused));
  EXPECT_EQ(std::get<SkillError>(refused).message, "floats are not valid in canonical skill documents");
}

records::Value random_value(std::mt19937_64& rng, int depth) {
  const char* pieces[] = {"a", "B", "\t", "\"", "\\", "/", "\x7F", "\xC3\xA9", "\xEF\xBC\x81", "\xF0\x9F\x98\x80", "\x01", ""};
  auto text = [&] {
    std::string s;
    for (size_t n = rng() % 4; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  switch (depth > 2 ? rng() % 5 : rng() % 7) {
    case 0: return records::Value(nullptr);
    case 1: return records::Value(rng() % 2 == 0);
    case 2: return records::Value(static_cast<uint64_t>(rng()));
    case 3: return records::Value(static_cast<int64_t>(rng() | (uint64_t{1} << 63)));
    case 4: return records::Value(text());
    case 5: {
      records::Value::Array a;
      for (size_t n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return records::Value(std::move(a));
    }
    default: {
      records::Value o = records::Value::object();
      for (size_t n = rng() % 4; n > 0; --n) o.set(text(), random_value(rng, depth + 1));
      return o;
    }
  }
}

// Any document without floats encodes; the bytes read back to the same value and encode
// to the same bytes again.
TEST(CanonicalJson, RandomDocumentsRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const records::Value v = random_value(rng, 0);
    auto out = encode_canonical_skill_json(v);
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << i;
    const std::string& bytes = std::get<std::string>(out);
    auto back = records::parse_value(bytes);
    ASSERT_TRUE(back.ok()) << bytes;
    EXPECT_EQ(*back, v) << bytes;
    EXPECT_EQ(std::get<std::string>(encode_canonical_skill_json(*back)), bytes);
  }
}

}  // namespace
}  // namespace brisel::skills
