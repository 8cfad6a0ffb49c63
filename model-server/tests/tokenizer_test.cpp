#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model-server/engine/qx11_error.hpp"
#include "model-server/engine/tokenizer.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Qx11Error& e) {
    return e.what();
  }
  return "ok";
}

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A hand-made tokenizer.json: <unk> 0, <s> 1, </s> 2, byte symbols 3..258 (minus
// `dropByte`), extra vocab entries and merges, then fillers up to `vocab` ids.
struct MiniTokenizer {
  std::vector<std::pair<std::string, uint32_t>> extraAdded;  // content, id (special false)
  std::vector<std::string> extraVocab;
  std::vector<std::string> merges;  // raw JSON elements
  int dropByte = -1;
  bool dropUnk = false;
  uint32_t vocab = 300;

  std::string json() const {
    std::string s = "{\"added_tokens\":[";
    std::vector<std::pair<std::string, uint32_t>> added = {{"<s>", 1}, {"</s>", 2}};
    if (!dropUnk) added.insert(added.begin(), {"<unk>", 0});
    bool first = true;
    for (const auto& [c, id] : added) {
      s += (first ? "" : ",") + std::string("{\"id\":") + std::to_string(id) + ",\"content\":\"" + c + "\",\"special\":true}";
      first = false;
    }
    for (const auto& [c, id] : extraAdded) {
      s += ",{\"id\":" + std::to_string(id) + ",\"content\":\"" + jsonEscape(c) + "\"}";
    }
    s += "],\"model\":{\"type\":\"BPE\",\"vocab\":{";
    uint32_t id = 3;
    first = true;
    auto add = [&](const std::string& text) {
      s += (first ? "\"" : ",\"") + jsonEscape(text) + "\":" + std::to_string(id++);
      first = false;
    };
    for (int b = 0; b < 256; ++b) {
      if (b == dropByte) {
        add("<hole>");
        continue;
      }
      add(testgen::utf8Of(testgen::byteToChar(static_cast<uint8_t>(b))));
    }
    for (const auto& v : extraVocab) add(v);
    while (id < vocab) add("<fill" + std::to_string(id) + ">");
    s += "},\"merges\":[";
    for (size_t i = 0; i < merges.size(); ++i) s += (i ? "," : "") + merges[i];
    s += "]}}";
    return s;
  }
};

Qx11Tokenizer parse(const std::string& json, uint32_t vocab = 300) {
  testing_support::TempDir dir;
  std::ofstream(dir / "tokenizer.json") << json;
  return qx11ParseTokenizer((dir / "tokenizer.json").string(), vocab);
}

std::string parseError(const std::string& json, uint32_t vocab = 300) {
  return errorOf([&] { parse(json, vocab); });
}

const std::string kG = "\xC4\xA0";  // the byte-level character of a space (U+0120)

TEST(Qx11TokenizerLoad, ByteAlphabet) {
  const auto t = parse(MiniTokenizer().json());
  EXPECT_EQ(t.byteChar[32], kG);
  EXPECT_EQ(t.byteChar[10], testgen::utf8Of(266));
  EXPECT_EQ(t.byteChar[65], "A");
  EXPECT_EQ(t.byteChar[173], testgen::utf8Of(323));
  EXPECT_EQ(t.charByte[323], 173);
  EXPECT_EQ(t.bosId, 1u);
  EXPECT_EQ(t.eosId, 2u);
  EXPECT_EQ(t.padId, 2u);
  EXPECT_EQ(t.vocabSize, 300u);
}

TEST(Qx11TokenizerLoad, Refusals) {
  MiniTokenizer noUnk;
  noUnk.dropUnk = true;
  MiniTokenizer noSep;
  noSep.merges = {"\"ab\""};
  MiniTokenizer triple;
  triple.merges = {"[\"a\",\"b\",\"c\"]"};
  const struct {
    const char* name;
    std::string json;
    uint32_t vocab;
    const char* want;
  } kCases[] = {
      {"not JSON", "{", 300, "qx11-tokenizer: tokenizer.json parse"},
      {"not BPE", "{\"model\":{\"type\":\"WordPiece\"}}", 300, "qx11-tokenizer: model is not BPE"},
      {"vocab missing", "{\"model\":{\"type\":\"BPE\"}}", 300, "qx11-tokenizer: vocab missing"},
      {"one id short", MiniTokenizer().json(), 301, "qx11-tokenizer: tokenizer vocab size is not 301"},
      {"no <unk>", noUnk.json(), 300, "qx11-tokenizer: special token missing from added set"},
      {"merge without separator", noSep.json(), 300, "qx11-tokenizer: merge without separator"},
      {"merge of three parts", triple.json(), 300, "qx11-tokenizer: merge pair without two parts"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseError(c.json, c.vocab), c.want);
  }
  testing_support::TempDir dir;
  EXPECT_EQ(errorOf([&] { qx11ParseTokenizer((dir / "missing.json").string(), 300); }),
            "qx11-tokenizer: open tokenizer.json");
}

// Truncated and byte-flipped tokenizer.json files: a clean load or a clean error.
TEST(Qx11TokenizerLoad, FuzzedFilesFailCleanly) {
  const std::string valid = testgen::tokenizerJson(300);
  testgen::Prng rng(31);
  int failures = 0;
  for (int i = 0; i < 120; ++i) {
    std::string bytes = valid;
    if (i % 2 == 0) {
      bytes.resize(rng.next() % bytes.size());
    } else {
      for (int k = 0; k < 3; ++k) bytes[rng.next() % bytes.size()] = static_cast<char>(rng.next() % 256);
    }
    const std::string err = parseError(bytes);
    if (err != "ok") {
      ++failures;
      EXPECT_EQ(err.rfind("qx11-tokenizer: ", 0), 0u) << err;
    }
  }
  EXPECT_GT(failures, 60);
}

TEST(Qx11TokenizerLoad, MergesAndAddedOrder) {
  MiniTokenizer m;
  m.merges = {"\"a b c\""};
  m.extraAdded = {{"abc", 9}, {"de", 5}, {"xy", 4}, {"\xC3\xA9t\xC3\xA9", 8}};
  const auto t = parse(m.json());
  EXPECT_EQ(t.merges.count(std::string("a\0b c", 5)), 1u);
  std::vector<uint32_t> order;
  for (const auto& [text, id] : t.addedOrder) order.push_back(id);
  // Longest first, then the lower id: </s> (4 units), <unk> (5) ... by length.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], 0u);  // "<unk>" has 5 units
  const auto pos = [&](uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(pos(9), pos(5));  // three characters before two
  EXPECT_LT(pos(4), pos(5));  // equal length: lower id first
  EXPECT_TRUE(t.addedFirst['e']);  // precomposed e-acute flags the letter e
  EXPECT_TRUE(t.addedFirst['<']);
}

TEST(Qx11TokenizerLoad, OneInstancePerProcess) {
  testing_support::TempDir dir;
  std::ofstream(dir / "tokenizer.json") << MiniTokenizer().json();
  const auto path = (dir / "tokenizer.json").string();
  Qx11Tokenizer first = qx11LoadTokenizer(path, 300);
  EXPECT_EQ(errorOf([&] { qx11LoadTokenizer(path, 300); }), "qx11-tokenizer: one tokenizer instance per process");
}

// The tokenizer of the generated tiny model, with merges learned from a corpus.
const Qx11Tokenizer& generated() {
  static const Qx11Tokenizer* t = [] {
    testing_support::TempDir dir;
    std::ofstream(dir / "tokenizer.json") << testgen::tokenizerJson(512);
    return new Qx11Tokenizer(qx11ParseTokenizer((dir / "tokenizer.json").string(), 512));
  }();
  return *t;
}

TEST(Qx11TokenizerEncode, Pretokens) {
  const auto& t = generated();
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } kCases[] = {
      {"digits split by three first", "12345", {"123", "45"}},
      {"contraction", "don't", {"don", "'t"}},
      {"one leading space stays", " hello", {kG + "hello"}},
      {"words and punctuation", "Hi, you!", {"Hi", ",", kG + "you", "!"}},
      {"trailing spaces", "a  ", {"a", kG + kG}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.pretokens(c.text), c.want);
  }
}

TEST(Qx11TokenizerEncode, EdgeCases) {
  const auto& t = generated();
  EXPECT_TRUE(t.encode("", false).empty());
  EXPECT_EQ(t.encode("", true), std::vector<uint32_t>{t.bosId});
  // An added token inside a word sits between the ids of its neighbours.
  const auto left = t.encode("ab", false), right = t.encode("cd", false);
  std::vector<uint32_t> want = left;
  want.push_back(t.eosId);
  want.insert(want.end(), right.begin(), right.end());
  EXPECT_EQ(t.encode("ab</s>cd", false), want);
  // Merges learned from the corpus are applied: "the" is one token.
  EXPECT_EQ(t.encode("the", false).size(), 1u);
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xF5\x80\x80\x80", "a\xFF"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf([&] { t.encode(bad, false); }), "qx11-tokenizer: input is not valid UTF-8");
  }
}

TEST(Qx11TokenizerEncode, UnknownSymbolsBecomeUnk) {
  MiniTokenizer m;
  m.dropByte = 'z';
  const auto t = parse(m.json());
  const auto ids = t.encode("az", false);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], t.unkId);
}

TEST(Qx11TokenizerEncode, SpansCoverTheInputBytes) {
  MiniTokenizer m;
  m.extraVocab = {"\xC3\x83\xC2\xA9"};  // byte-level text of U+00E9 (bytes C3 A9)
  m.merges = {"\"\xC3\x83 \xC2\xA9\""};
  const auto t = parse(m.json());
  std::vector<Qx11TokenSpan> spans;
  auto ids = t.encode("\xC3\xA9", true, &spans);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(spans[0], (Qx11TokenSpan{0, 0}));
  EXPECT_EQ(spans[1], (Qx11TokenSpan{0, 2}));
  // A character above U+FFFF: four bytes, one token per byte here.
  ids = t.encode("a\xF0\x9F\x98\x80", false, &spans);
  ASSERT_EQ(spans.size(), ids.size());
  EXPECT_EQ(spans.front(), (Qx11TokenSpan{0, 1}));
  EXPECT_EQ(spans.back().end, 5u);
}

TEST(Qx11TokenizerEncode, AddedTokensMatchUnderCanonicalEquivalence) {
  MiniTokenizer m;
  // q with dot below then acute, and the same marks in the other order: canonically equal.
  m.extraAdded = {{"q\xCC\xA3\xCC\x81", 299}};
  const auto t = parse(m.json());
  const auto ids = t.encode("xq\xCC\x81\xCC\xA3y", false);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], 299u);
}

TEST(Qx11TokenizerDecode, SpecialsRangeAndRoundTrip) {
  const auto& t = generated();
  const uint32_t eos[] = {t.eosId};
  EXPECT_EQ(t.decode(eos, 1, false), "</s>");
  EXPECT_EQ(t.decode(eos, 1, true), "");
  const uint32_t out[] = {t.vocabSize};
  EXPECT_EQ(errorOf([&] { t.decode(out, 1, false); }), "qx11-tokenizer: token id out of range");
  // Random valid UTF-8 round-trips; random bytes either round-trip or fail cleanly.
  testgen::Prng rng(17);
  const std::vector<std::string> alphabet = {"a", "b", " ", "e", "\n", "1", "'", "\xC3\xA9", "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80", ".", "th", "</s>"};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const int len = static_cast<int>(rng.next() % 40);
    for (int k = 0; k < len; ++k) s += alphabet[rng.next() % alphabet.size()];
    const auto ids = t.encode(s, false);
    ASSERT_EQ(t.decode(ids.data(), ids.size(), false), s) << s;
    std::string junk(static_cast<size_t>(rng.next() % 24), '\0');
    for (auto& c : junk) c = static_cast<char>(1 + rng.next() % 255);
    const std::string err = errorOf([&] {
      const auto j = t.encode(junk, false);
      if (t.decode(j.data(), j.size(), false) != junk) throw std::runtime_error("round trip");
    });
    EXPECT_TRUE(err == "ok" || err == "qx11-tokenizer: input is not valid UTF-8") << err;
  }
}

}  // namespace
}  // namespace qx11
