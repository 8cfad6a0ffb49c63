// Differential test against the Hugging Face tokenizers.js library on the generated
// tokenizer.json, whose pre_tokenizer section spells out the same two patterns.
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model-server/engine/tokenizer.hpp"
#include "model-server/testing/model_gen.hpp"
#include "model-server/tests/test_support.hpp"

namespace qx11 {
namespace {

std::filesystem::path tokenizersJs() {
  if (const char* env = std::getenv("QX11_TOKENIZERS_JS"); env && *env) return env;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache/velinto/qx11-npm/node_modules/@huggingface/tokenizers/dist/tokenizers.mjs";
}

std::vector<std::string> randomTexts(size_t n, uint64_t seed) {
  const std::vector<std::string> parts = {
      "the", " model", " server", "Hello", " World", "don't", "I'm", " we'll", "'S", "12345", "7", " 2026",
      ",", ".", "!", "?", " (", ")", " ", "  ", "\n", "\n\n", "\t", " \n ", "caf\xC3\xA9", " na\xC3\xAFve", "\xE4\xB8\xAD\xE6\x96\x87",
      "\xF0\x9F\x98\x80", "</s>", "<s>", "x", "ab", "--", "==>", "\xC2\xA0", "\xD9\xA3\xD9\xA4", "\xE2\x82\xAC"};
  testgen::Prng rng(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng.next() % 12);
    for (int k = 0; k < len; ++k) s += parts[rng.next() % parts.size()];
    out.push_back(s);
  }
  return out;
}

TEST(Qx11TokenizerDiff, MatchesHfTokenizersJs) {
  const auto lib = tokenizersJs();
  ASSERT_TRUE(std::filesystem::exists(lib))
      << lib << " is missing: run scripts/bootstrap (scripts/deps/hook-model-server-npm.sh installs "
      << "@huggingface/tokenizers), or point QX11_TOKENIZERS_JS at tokenizers.mjs";
  testing_support::TempDir dir;
  std::ofstream(dir / "tokenizer.json") << testgen::tokenizerJson(512);
  const Qx11Tokenizer tok = qx11ParseTokenizer((dir / "tokenizer.json").string(), 512);
  const auto texts = randomTexts(400, 23);
  boost::json::array in;
  for (const auto& t : texts) in.emplace_back(t);
  std::ofstream(dir / "texts.json") << boost::json::serialize(in);
  const std::string cmd = "node " + std::string(VELINTO_SOURCE_DIR) + "/model-server/tests/peers/hf_tokenize.mjs " +
                          lib.string() + " " + (dir / "tokenizer.json").string() + " < " + (dir / "texts.json").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << "node failed: " << out;
  const auto theirs = boost::json::parse(out).as_array();
  ASSERT_EQ(theirs.size(), texts.size());
  int mismatches = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<uint32_t> want;
    for (const auto& v : theirs[i].as_array()) want.push_back(static_cast<uint32_t>(v.to_number<int64_t>()));
    const auto got = tok.encode(texts[i], false);
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << "text #" << i << " '" << texts[i] << "' differs";
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qx11
