// The shared codec rules, on small fixture records: four inputs, two forms, presence,
// unknown members, enumerations, exact failure texts and positions, depth and trailing
// data, and the written forms.
#include "engine/records/codec.hpp"

#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <sstream>

namespace brisel::records {
namespace {

struct AuthorRef {
  std::string user_id;
  std::string device_id;
  friend bool operator==(const AuthorRef&, const AuthorRef&) = default;
};
const RecordSpec& record_spec(const AuthorRef*) {
  static const RecordSpec spec("struct AuthorRef", Unknown::skip,
                               {req<&AuthorRef::user_id>("user_id"), req<&AuthorRef::device_id>("device_id")});
  return spec;
}

struct Sized {
  uint8_t small = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;   // defaulted
  bool flag = false;               // defaulted
};
const RecordSpec& record_spec(const Sized*) {
  static const RecordSpec spec("struct Sized", Unknown::refuse,
                               {req<&Sized::small>("small"), opt<&Sized::note>("note"),
                                def<&Sized::tags>("tags"), field<&Sized::flag>("flag", Presence::defaulted, Write::always, "on")});
  return spec;
}

struct Flat {
  std::string device_jkt;
};
const RecordSpec& record_spec(const Flat*) {
  static const RecordSpec spec("struct Provider", Unknown::skip, {req<&Flat::device_jkt>("device_jkt")}, false);
  return spec;
}

enum class Color { red, light_green };
std::span<const std::string_view> enum_names(Color) {
  static constexpr std::array<std::string_view, 2> kNames{"red", "light_green"};
  return kNames;
}

struct Paint {
  Color color = Color::red;
  double amount = 0;
  int64_t offset = 0;
  Value extra;
};
const RecordSpec& record_spec(const Paint*) {
  static const RecordSpec spec("struct Paint", Unknown::skip,
                               {req<&Paint::color>("color"), def<&Paint::amount>("amount"),
                                def<&Paint::offset>("offset"), def<&Paint::extra>("extra")});
  return spec;
}

struct Push {
  std::string scope;
  std::vector<uint64_t> ids;
};
const RecordSpec& record_spec(const Push*) {
  static const RecordSpec spec("struct variant Request::push", Unknown::refuse,
                               {req<&Push::scope>("scope"), req<&Push::ids>("ids")});
  return spec;
}
using Request = std::variant<Push, Unit>;
const EnumSpec& enum_spec(const Request*) {
  static const EnumSpec spec("Request", EnumForm::tagged, "op", "",
                             {variant<Request, 0>("push"), variant<Request, 1>("frontier")}, variant_index<Request>);
  return spec;
}

using PacketEnum = std::variant<AuthorRef, Unit>;
struct PacketWrap : PacketEnum {
  using PacketEnum::PacketEnum;
};
const EnumSpec& enum_spec(const PacketWrap*) {
  static const EnumSpec spec("Packet", EnumForm::adjacent, "type", "data",
                             {variant<PacketEnum, 0>("Hello"), variant<PacketEnum, 1>("Ping")},
                             variant_index<PacketEnum>);
  return spec;
}

enum class Phase { waiting, synced };
std::span<const std::string_view> enum_names(Phase) {
  static constexpr std::array<std::string_view, 2> kNames{"waiting", "synced"};
  return kNames;
}
struct Shared {
  Phase state = Phase::waiting;
  std::vector<uint8_t> list;
};
const RecordSpec& record_spec(const Shared*) {
  static const RecordSpec spec("struct Shared", Unknown::skip, {req<&Shared::state>("state"), def<&Shared::list>("list")});
  return spec;
}

template <typename T>
std::string text_error(std::string_view text) {
  auto r = decode_text<T>(text);
  return r ? std::string("ok") : r.error().message;
}

template <typename T>
std::string value_error(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return "parse: " + v.error().message;
  auto r = decode_value<T>(*v);
  return r ? std::string("ok") : r.error().message;
}

TEST(Codec, FourInputsGiveTheSameRecord) {
  const AuthorRef want{"u1", "d1"};
  const char* texts[] = {R"({"user_id":"u1","device_id":"d1"})", R"({"device_id":"d1","extra":[1,{}],"user_id":"u1"})",
                         R"(["u1","d1"])", " \n[ \"u1\" , \"d1\" ]\r\n\t"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto a = decode_text<AuthorRef>(t);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a, want);
    std::string_view sv(t);
    auto b = decode_bytes<AuthorRef>(std::span(reinterpret_cast<const uint8_t*>(sv.data()), sv.size()));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, want);
    std::istringstream in(t);
    auto c = decode_stream<AuthorRef>(in);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, want);
    auto d = decode_value<AuthorRef>(*parse_value(t));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, want);
  }
}

TEST(Codec, FilesAreReadToTheirEnd) {
  base::testing::ScopedTempDir temp("records-test");
  std::string dir = temp.path().string();
  std::string file = dir + "/author.json";
  base::testing::write_file(file, "{\"user_id\":\"u1\",\n \"device_id\":\"d1\"}\n");
  auto ok = decode_file<AuthorRef>(file);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (AuthorRef{"u1", "d1"}));
  EXPECT_EQ(decode_file<AuthorRef>(dir).error().message, "Is a directory");
  EXPECT_EQ(decode_file<AuthorRef>(dir + "/missing.json").error().message, "No such file or directory");
}

TEST(Codec, RecordMessagesFromText) {
  const struct { const char* name; const char* in; const char* want; } kCases[] = {
      {"empty object", "{}", "missing field `user_id` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct AuthorRef with 2 elements at line 1 column 2"},
      {"short array", R"(["a"])", "invalid length 1, expected struct AuthorRef with 2 elements at line 1 column 5"},
      {"long array", R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {"long array comma", R"(["a","b",])", "trailing comma at line 1 column 10"},
      {"true", "true", "invalid type: boolean `true`, expected struct AuthorRef at line 1 column 4"},
      {"five", "5", "invalid type: integer `5`, expected struct AuthorRef at line 1 column 1"},
      {"null", "null", "invalid type: null, expected struct AuthorRef at line 1 column 4"},
      {"string", R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct AuthorRef at line 1 column 8)"},
      {"null member", R"({"user_id":null})", "invalid type: null, expected a string at line 1 column 15"},
      {"duplicate", R"({"user_id":"a","user_id":"b"})", "duplicate field `user_id` at line 1 column 24"},
      {"second document", R"({"user_id":"a","device_id":"b"} {})", "trailing characters at line 1 column 33"},
      {"missing second", "{\"user_id\":\"a\"\n }", "missing field `device_id` at line 2 column 2"},
      {"skipped malformed", R"({"x":[1,],"user_id":"a","device_id":"b"})", "expected value at line 1 column 9"},
      {"eof", "", "EOF while parsing a value at line 1 column 0"},
      {"eof in object", R"({"user_id":"a")", "EOF while parsing an object at line 1 column 14"},
      {"eof in string", R"({"user_id":"a)", "EOF while parsing a string at line 1 column 13"},
      {"no colon", R"({"user_id" "a"})", "expected `:` at line 1 column 12"},
      {"no comma", R"({"user_id":"a" "device_id":"b"})", "expected `,` or `}` at line 1 column 16"},
      {"trailing comma", R"({"user_id":"a",})", "trailing comma at line 1 column 16"},
      {"key not string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"comma first", R"({,})", "key must be a string at line 1 column 2"},
      {"bad ident", R"({"user_id":nul})", "expected ident at line 1 column 15"},
      {"bad value", R"({"user_id":x})", "expected value at line 1 column 12"},
      {"bad escape", R"({"user_id":"\q"})", "invalid escape at line 1 column 14"},
      {"lone surrogate", R"({"user_id":"\ud800x"})", "unexpected end of hex escape at line 1 column 19"},
      {"lone trailing", R"({"user_id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {"short hex", R"({"user_id":"\u12)", "EOF while parsing a string at line 1 column 16"},
      {"control char", "{\"user_id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"invalid utf8", "{\"user_id\":\"\xff\",\"device_id\":\"b\"}", "invalid unicode code point at line 1 column 14"},
      {"leading zero", R"({"user_id":01})", "invalid number at line 1 column 13"},
      {"out of range", R"({"user_id":1e400})", "number out of range at line 1 column 16"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<AuthorRef>(c.in), c.want);
  }
}

TEST(Codec, RecordMessagesFromValue) {
  EXPECT_EQ(value_error<AuthorRef>("{}"), "missing field `user_id`");
  EXPECT_EQ(value_error<AuthorRef>(R"(["a","b","c"])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(value_error<AuthorRef>("[]"), "invalid length 0, expected struct AuthorRef with 2 elements");
  EXPECT_EQ(value_error<AuthorRef>("1.5"), "invalid type: floating point `1.5`, expected struct AuthorRef");
  // The value keeps the last of repeated keys, so the duplicate is gone.
  EXPECT_EQ(value_error<AuthorRef>(R"({"user_id":"a","user_id":"b","device_id":"c"})"), "ok");
  EXPECT_EQ(text_error<AuthorRef>(R"({"user_id":"a","user_id":"b","device_id":"c"})"),
            "duplicate field `user_id` at line 1 column 24");
}

TEST(Codec, IntegersPresenceAliasesAndUnknownMembers) {
  const struct { const char* name; const char* in; const char* want; } kCases[] = {
      {"u8 max", R"({"small":255,"note":null})", "ok"},
      {"u8 over", R"({"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"u8 negative", R"({"small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"u8 float", R"({"small":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {"u8 big float", R"({"small":1e20})", "invalid type: floating point `1e20`, expected u8 at line 1 column 13"},
      {"huge integer", R"({"small":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 29"},
      {"unknown refused", R"({"small":1,"size":2})",
       "unknown field `size`, expected one of `small`, `note`, `tags`, `flag`, `on` at line 1 column 17"},
      {"alias duplicate", R"({"small":1,"flag":true,"on":false})", "duplicate field `flag` at line 1 column 27"},
      {"positional optional needed", "[1]", "invalid length 1, expected struct Sized with 4 elements at line 1 column 3"},
      {"positional defaults", "[1,null]", "ok"},
      {"list element", R"({"small":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 24"},
      {"list kind", R"({"small":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_error<Sized>(c.in), c.want);
  }
  EXPECT_EQ(value_error<Sized>(R"({"small":1,"flag":true,"on":false})"), "duplicate field `flag`");
  auto r = decode_text<Sized>(R"({"on":true,"small":7})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(text_error<Flat>(R"(["k"])"), "invalid type: sequence, expected struct Provider at line 1 column 0");
  EXPECT_EQ(value_error<Flat>(R"(["k"])"), "invalid type: sequence, expected struct Provider");
}

TEST(Codec, NameFormEnumerations) {
  EXPECT_EQ(text_error<Paint>(R"({"color":"blue"})"),
            "unknown variant `blue`, expected `red` or `light_green` at line 1 column 15");
  EXPECT_EQ(text_error<Paint>(R"({"color":{"red":null}})"), "ok");
  EXPECT_EQ(text_error<Paint>(R"({"color":{"red":1}})"), "invalid type: integer `1`, expected unit at line 1 column 17");
  EXPECT_EQ(text_error<Paint>(R"({"color":{"red":null,"x":1}})"), "expected value at line 1 column 20");
  EXPECT_EQ(text_error<Paint>(R"({"color":5})"), "expected value at line 1 column 10");
  EXPECT_EQ(value_error<Paint>(R"({"color":{}})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Paint>(R"({"color":5})"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(value_error<Paint>(R"({"color":{"light_green":null}})"), "ok");
}

TEST(Codec, TaggedAndAdjacentEnumerations) {
  auto r = decode_text<Request>(R"({"ids":[1,2],"op":"push","scope":"team:a"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<Push>(*r).ids.size(), 2u);
  EXPECT_EQ(encode_text(*r), R"({"op":"push","scope":"team:a","ids":[1,2]})");
  EXPECT_TRUE(decode_text<Request>(R"(["push","team:a",[3]])"));
  EXPECT_TRUE(decode_text<Request>(R"({"op":"frontier","scope":"x"})"));
  EXPECT_EQ(text_error<Request>("{}"), "missing field `op` at line 1 column 2");
  EXPECT_EQ(text_error<Request>("[]"), "missing field `op` at line 1 column 2");
  EXPECT_EQ(text_error<Request>(R"({"op":"push","op":"push"})"), "duplicate field `op` at line 1 column 17");
  EXPECT_EQ(text_error<Request>(R"({"op":"pull"})"), "unknown variant `pull`, expected `push` or `frontier` at line 1 column 12");
  EXPECT_EQ(text_error<Request>("7"), "invalid type: integer `7`, expected internally tagged enum Request at line 1 column 1");
  // The variant's members are read once the object has ended; at the top level their
  // failures carry no position (inside an enclosing record, that record places them).
  EXPECT_EQ(text_error<Request>(R"({"op":"push","scope":"s","ids":[],"x":1})"),
            "unknown field `x`, expected `scope` or `ids`");
  EXPECT_EQ(text_error<std::vector<Request>>(R"([{"op":"push","scope":"s","ids":[],"x":1}])"),
            "unknown field `x`, expected `scope` or `ids` at line 1 column 42");
  EXPECT_EQ(text_error<Request>(R"(["push","s",[3],4])"), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(text_error<Request>(R"({"op":"push","scope":"s","scope":"t","ids":[]})"),
            "duplicate field `scope`");
  EXPECT_EQ(value_error<Request>(R"({"op":1})"), "invalid type: integer `1`, expected variant identifier");

  auto p = decode_text<PacketWrap>(R"({"data":{"user_id":"u","device_id":"d"},"type":"Hello"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(encode_text(*p), R"({"type":"Hello","data":{"user_id":"u","device_id":"d"}})");
  EXPECT_TRUE(decode_text<PacketWrap>(R"({"type":"Ping"})"));
  EXPECT_TRUE(decode_text<PacketWrap>(R"(["Ping",null])"));
  EXPECT_EQ(encode_text(PacketWrap(Unit{})), R"({"type":"Ping"})");
  EXPECT_EQ(text_error<PacketWrap>(R"({"type":"Hello"})"), "missing field `data` at line 1 column 16");
  EXPECT_EQ(text_error<PacketWrap>(R"({"data":1})"), "missing field `type` at line 1 column 10");
  EXPECT_EQ(text_error<PacketWrap>(R"(["Hello"])"), "invalid length 1, expected adjacently tagged enum Packet at line 1 column 9");
  EXPECT_EQ(text_error<PacketWrap>(R"({"type":"Ping","type":"Ping"})"), "duplicate field `type` at line 1 column 21");
  EXPECT_EQ(text_error<PacketWrap>(R"({"type":"Hello","data":{"user_id":"u"}})"),
            "missing field `device_id` at line 1 column 38");
}

// Texts and positions as serde_json reports them for the same inputs (checked offline
// against the Debian serde_json crate).
TEST(Codec, NameFormsInsideRecordsFromText) {
  const struct { const char* in; const char* want; } kCases[] = {
      {R"({"state":"done"})", "unknown variant `done`, expected `waiting` or `synced` at line 1 column 15"},
      {R"({"state":{"waiting":null,"x":1}})", "expected value at line 1 column 24"},
      {R"({"state":{"waiting":1}})", "invalid type: integer `1`, expected unit at line 1 column 21"},
      {R"({"state":5})", "expected value at line 1 column 10"},
      {R"({"state":{"waiting":null})", "EOF while parsing an object at line 1 column 25"},
      {R"({"state":{}})", "expected value at line 1 column 11"},
      {R"({"state":"waiting","list":[1,2,256]})", "invalid value: integer `256`, expected u8 at line 1 column 34"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text_error<Shared>(c.in), c.want);
  }
}

TEST(Codec, DepthBudgetAndTrailingData) {
  // Paint's "extra" holds any JSON and draws on the budget; 126 arrays inside the
  // record's own object make 127 open brackets.
  auto deep = [](int arrays) {
    return R"({"color":"red","extra":)" + std::string(static_cast<size_t>(arrays), '[') +
           std::string(static_cast<size_t>(arrays), ']') + "}";
  };
  EXPECT_EQ(text_error<Paint>(deep(126)), "ok");
  EXPECT_EQ(text_error<Paint>(deep(127)), "recursion limit exceeded at line 1 column 150");
  // A skipped unknown member may nest deeper.
  std::string skipped = R"({"color":"red","zzz":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(text_error<Paint>(skipped), "ok");
  EXPECT_EQ(text_error<Paint>("{\"color\":\"red\"} \n\t "), "ok");
  EXPECT_EQ(text_error<Paint>("{\"color\":\"red\"}x"), "trailing characters at line 1 column 16");
  EXPECT_EQ(parse_value(std::string(128, '[') + std::string(128, ']')).error().message,
            "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse_value(std::string(127, '[') + std::string(127, ']')));
}

TEST(Codec, WrittenForms) {
  const AuthorRef a{"u\t\n\"\x01\xc3\xa9", "d"};
  EXPECT_EQ(encode_text(a), "{\"user_id\":\"u\\t\\n\\\"\\u0001\xc3\xa9\",\"device_id\":\"d\"}");
  EXPECT_EQ(to_text(encode_value(a)), "{\"device_id\":\"d\",\"user_id\":\"u\\t\\n\\\"\\u0001\xc3\xa9\"}");
  EXPECT_EQ(encode_pretty(AuthorRef{"u", "d"}), "{\n  \"user_id\": \"u\",\n  \"device_id\": \"d\"\n}");
  Sized s;
  s.small = 3;
  EXPECT_EQ(encode_pretty(s), "{\n  \"small\": 3,\n  \"note\": null,\n  \"tags\": [],\n  \"flag\": false\n}");
  Paint p;
  const struct { double f; const char* want; } kFloats[] = {
      {1.5, "1.5"}, {100.0, "100.0"}, {1e20, "1e20"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {-0.0, "-0.0"},
      {123456789012345680.0, "1.2345678901234568e17"}, {0.001, "0.001"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"}};
  for (const auto& c : kFloats) {
    p.amount = c.f;
    EXPECT_EQ(encode_text(p), std::string(R"({"color":"red","amount":)") + c.want + R"(,"offset":0,"extra":null})");
  }
  p.amount = std::numeric_limits<double>::infinity();
  EXPECT_EQ(encode_text(p), R"({"color":"red","amount":null,"offset":0,"extra":null})");
  auto back = decode_text<Paint>(R"({"color":"red","amount":0.30000000000000004,"offset":-9223372036854775808})");
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_text(*back), R"({"color":"red","amount":0.30000000000000004,"offset":-9223372036854775808,"extra":null})");
  EXPECT_EQ(text_error<Paint>(R"({"color":"red","offset":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 43");
}

// Random and cut-short inputs must fail cleanly, never crash.
TEST(Codec, RandomAndTruncatedInputsNeverCrash) {
  const std::string seeds[] = {
      R"({"op":"push","scope":"team:a","ids":[1,2,3]})",
      R"({"type":"Hello","data":{"user_id":"u\u00e9\ud83d\ude00","device_id":"d"}})",
      R"({"color":{"red":null},"amount":-1.5e-3,"extra":[{"a":[true,false,null]},"x"]})",
  };
  std::mt19937 rng(42);
  for (const std::string& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      std::string t = seed.substr(0, cut);
      (void)decode_text<Request>(t);
      (void)decode_text<PacketWrap>(t);
      (void)decode_text<Paint>(t);
      (void)parse_value(t);
    }
    for (int round = 0; round < 2000; ++round) {
      std::string t = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) t[rng() % t.size()] = static_cast<char>(rng() % 256);
      (void)decode_text<Request>(t);
      (void)decode_text<PacketWrap>(t);
      (void)decode_text<Paint>(t);
      if (auto v = parse_value(t)) {
        (void)decode_value<Request>(*v);
        (void)decode_value<Paint>(*v);
      }
    }
  }
}

}  // namespace
}  // namespace brisel::records
