// The board's canonical JSON: known answers, then random documents whose text must equal
// what node writes for them with members sorted by UTF-16 code units (JavaScript's own
// string order) and numbers by JavaScript's Number-to-String, except integers, which stay
// exact past 2^53.
#include "engine/board/canonical_json.hpp"

#include "base/process.hpp"
#include "engine/records/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace brisel::board {
namespace {

using records::Value;

std::string encoded(const std::string& json) {
  auto v = records::decode_text<Value>(json);
  EXPECT_TRUE(v.ok()) << json;
  auto r = canonical_encode(*v);
  return canonical_ok(r) ? std::get<0>(r) : "error: " + std::get<1>(r);
}

TEST(BoardCanonicalJson, KnownAnswers) {
  EXPECT_EQ(encoded(R"({"b":1,"a":2,"B":3})"), R"({"B":3,"a":2,"b":1})");
  // U+1F600 (UTF-16 0xD83D 0xDE00) sorts before U+FB01 although its UTF-8 bytes are larger.
  EXPECT_EQ(encoded("{\"\xef\xac\x81\":1,\"\xf0\x9f\x98\x80\":2}"), "{\"\xf0\x9f\x98\x80\":2,\"\xef\xac\x81\":1}");
  EXPECT_EQ(encoded("[1.0,0.1,1e21,1.5e-7,-0.0,100.0,1e-6,123e18]"), "[1,0.1,1e+21,1.5e-7,0,100,0.000001,123000000000000000000]");
  EXPECT_EQ(encoded("[9007199254740993,18446744073709551615,-9223372036854775808]"),
            "[9007199254740993,18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(encoded(R"(["\u001f/\u007f","\b\f\n\r\t\"\\"])"), "[\"\\u001f/\x7f\",\"\\b\\f\\n\\r\\t\\\"\\\\\"]");
  EXPECT_EQ(encoded("{}"), "{}");
  EXPECT_EQ(encoded("[]"), "[]");
  Value nan = Value(Value::Array{Value(Value::Array{Value(Value::Array{Value(std::nan(""))})})});
  EXPECT_EQ(std::get<1>(canonical_encode(nan)), "Board canonical numbers must be finite");
  EXPECT_FALSE(canonical_ok(canonical_encode(Value(std::numeric_limits<double>::infinity()))));
}

// JavaScript's canonical form of the same documents, written by node.
constexpr const char* kNodeCanonical = R"(
const canon = v => {
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  return '{' + Object.keys(v).sort().map(k => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
};
let input = '';
process.stdin.on('data', d => input += d);
process.stdin.on('end', () => { for (const line of input.split('\n')) if (line) console.log(canon(JSON.parse(line))); });
)";

TEST(BoardCanonicalJson, AgreesWithJavaScriptOnRandomDocuments) {
  std::mt19937_64 rng(34121);
  const std::vector<std::string> names = {"a", "B", "b", "\xc3\xa9", "\xef\xac\x81", "\xf0\x9f\x98\x80", "aa", "", "_"};
  std::function<Value(int)> make = [&](int depth) -> Value {
    switch (rng() % (depth > 2 ? 4 : 6)) {
      case 0: return Value(static_cast<int64_t>(rng() % 2000000) - 1000000);
      case 1: {
        // Doubles of every magnitude, built from random bits.
        double d;
        do {
          uint64_t bits = rng();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return Value(d);
      }
      case 2: return Value(std::string(1, static_cast<char>(' ' + rng() % 90)) + names[rng() % names.size()]);
      case 3: return rng() % 2 ? Value(true) : Value(nullptr);
      case 4: {
        Value::Array a;
        for (int i = rng() % 4; i > 0; --i) a.push_back(make(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Value o = Value::object();
        for (int i = rng() % 5; i > 0; --i) o.set(names[rng() % names.size()], make(depth + 1));
        return o;
      }
    }
  };
  std::string input, expected;
  for (int i = 0; i < 400; ++i) {
    Value v = make(0);
    auto r = canonical_encode(v);
    ASSERT_TRUE(canonical_ok(r));
    input += std::get<0>(r) + "\n";
    expected += std::get<0>(r) + "\n";
  }
  base::process::Options o;
  o.argv = {"node", "-e", kNodeCanonical};
  o.stdin_mode = base::process::Stdio::pipe;
  auto out = base::process::run(o, std::chrono::seconds(60), input);
  ASSERT_TRUE(out.ok()) << "node is needed for this test (scripts/bootstrap installs it)";
  EXPECT_EQ(out->out, expected);
}

}  // namespace
}  // namespace brisel::board
