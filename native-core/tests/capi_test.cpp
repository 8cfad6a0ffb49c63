// The C frame: argument checks, optional JSON arguments, error documents, timing, and a
// random and truncated input run against every entry point.
#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"

using kc::Json;
using kctest::fixture;
using kctest::take;
using kctest::TempDir;

namespace {

// Every document-returning entry point, fed one text (as path, JSON or both).
const struct {
  const char* name;
  char* (*call)(const char* text);
} kEntries[] = {
    {"context path", [](const char* t) { return kc_session_build_context_json(t, nullptr, nullptr); }},
    {"context options",
     [](const char* t) { return kc_session_build_context_json(VELINTO_SOURCE_DIR "/native-core/tests/fixtures/journals/two_branches.jsonl", t, t); }},
    {"compaction path", [](const char* t) { return kc_session_plan_compaction_json(t, 0, 0, nullptr); }},
    {"compaction scores",
     [](const char* t) { return kc_session_plan_compaction_json(VELINTO_SOURCE_DIR "/native-core/tests/fixtures/journals/two_branches.jsonl", 1000, 2, t); }},
    {"discipline path", [](const char* t) { return kc_session_plan_discipline_json(t, t, nullptr); }},
    {"discipline options",
     [](const char* t) { return kc_session_plan_discipline_json(VELINTO_SOURCE_DIR "/native-core/tests/fixtures/journals/two_branches.jsonl", nullptr, t); }},
    {"discipline memory", [](const char* t) { return kc_session_plan_discipline_memory_json(t, t); }},
    {"work", [](const char* t) { return kc_work_reduce_session_json(t); }},
    {"board", [](const char* t) { return kc_board_projection_json(t); }},
    {"gpu lock", [](const char* t) { return kc_gpu_lock_status_json(t); }},
    {"outline", [](const char* t) { return kc_message_outline_json(t, t, 3); }},
    {"gate request", [](const char* t) { return kc_gate_build_primovane_request_json(t); }},
    {"gate policy", [](const char* t) { return kc_gate_evaluate_policy_json(t, t); }},
};

}  // namespace

TEST(CFrame, RequiredArgumentsAndErrorDocument) {
  char* doc = kc_session_build_context_json("", nullptr, nullptr);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(doc, R"({"ok":false,"error":{"code":"invalid_input","message":"jsonl_path is required"}})");
  kc_free(doc);
  const struct {
    const char* name;
    char* doc;
    const char* message;
  } kCases[] = {
      {"context", kc_session_build_context_json(nullptr, nullptr, nullptr), "jsonl_path is required"},
      {"compaction", kc_session_plan_compaction_json(nullptr, 0, 0, nullptr), "jsonl_path is required"},
      {"discipline", kc_session_plan_discipline_json("", nullptr, nullptr), "jsonl_path is required"},
      {"memory", kc_session_plan_discipline_memory_json(nullptr, nullptr), "entries_json is required"},
      {"work", kc_work_reduce_session_json(""), "jsonl_path is required"},
      {"board", kc_board_projection_json(nullptr), "session path is required"},
      {"outline", kc_message_outline_json("", nullptr, 0), "path is required"},
      {"gate request", kc_gate_build_primovane_request_json(""), "input_json is required"},
      {"gate policy", kc_gate_evaluate_policy_json(nullptr, nullptr), "raw Primovane response is required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json d = take(c.doc);
    EXPECT_EQ(kctest::error_code(d), "invalid_input");
    EXPECT_EQ(kctest::error_message(d), c.message);
    EXPECT_EQ(d.find("elapsedMicros"), nullptr);
  }
  EXPECT_STREQ(kc_version(), "1.0.0");
  EXPECT_EQ(kc_version(), kc_version());
  kc_free(nullptr);
  EXPECT_EQ(kc_shell_is_pure_cpu_build(nullptr), 0);
  EXPECT_EQ(kc_shell_is_pure_cpu_build(""), 0);
}

TEST(CFrame, OptionalJsonArguments) {
  std::string journal = fixture("journals/two_branches.jsonl");
  Json ws = take(kc_session_build_context_json(journal.c_str(), nullptr, "   "));
  EXPECT_EQ(kctest::error_code(ws), "invalid_json");
  EXPECT_EQ(kctest::error_message(ws), "Could not parse JSON input: unexpected end of input at byte 3");
  Json trailing = take(kc_session_build_context_json(journal.c_str(), nullptr, "{} x"));
  EXPECT_EQ(kctest::error_message(trailing), "Could not parse JSON input: trailing bytes after JSON value");
  Json null_opts = take(kc_session_build_context_json(journal.c_str(), nullptr, "null"));
  Json no_opts = take(kc_session_build_context_json(journal.c_str(), nullptr, nullptr));
  null_opts.remove("elapsedMicros");
  no_opts.remove("elapsedMicros");
  EXPECT_EQ(kc::write_json(null_opts), kc::write_json(no_opts));
  EXPECT_EQ(kctest::error_code(take(kc_gate_evaluate_policy_json("not json", nullptr))), "invalid_json");
  EXPECT_EQ(kctest::error_code(take(kc_session_build_context_json(journal.c_str(), nullptr, "[]"))),
            "invalid_options");
}

TEST(CFrame, DocumentsAreValidUtf8EvenWhenJournalsAreNot) {
  TempDir dir;
  std::string bad = "bad\xC3(\xFF";
  std::string path = dir.write("u.jsonl", R"({"type":"session","version":3,"id":")" + bad + R"("})" "\n" +
                                              R"({"type":"message","id":"m","parentId":null,"message":{"role":"user","content":")" +
                                              bad + R"("}})" "\n");
  char* doc = kc_session_build_context_json(path.c_str(), nullptr, nullptr);
  ASSERT_NE(doc, nullptr);
  std::string text(doc);
  kc_free(doc);
  EXPECT_TRUE(kc::is_valid_utf8(text)) << text;
  EXPECT_NE(text.find("bad\xEF\xBF\xBD(\xEF\xBF\xBD"), std::string::npos) << text;
}

// Random bytes, truncations of valid inputs and mutated JSON against every entry point:
// each call must return a parsable document (or the classifier's 0/1) and never crash.
TEST(CFrame, RandomAndTruncatedInputsNeverCrash) {
  TempDir dir;
  std::mt19937 rng(12345);
  std::string journal;
  {
    std::ifstream in(fixture("journals/work_ledger.jsonl"));
    journal.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string seeds[] = {
      journal,
      R"({"salience":{"read":"fold"},"toolResultLimitChars":10,"entries":{"a":1},"force":true})",
      R"([{"type":"message","id":"a","parentId":null,"message":{"role":"user","content":"x"}}])",
      R"({"message":"hi","phase":"tool","todos":[1,2]})",
      R"({"answers":{"q":"a"},"probabilities":{"a":1}})",
  };
  auto random_text = [&](std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) c = static_cast<char>(rng() % 256);
    return s;
  };
  int calls = 0;
  for (int round = 0; round < 120; ++round) {
    std::string input;
    const std::string& seed = seeds[round % std::size(seeds)];
    switch (round % 3) {
      case 0: input = random_text(rng() % 200); break;
      case 1: input = seed.substr(0, rng() % (seed.size() + 1)); break;
      default: {
        input = seed;
        for (int k = 0; k < 4; ++k) input[rng() % input.size()] = static_cast<char>(rng() % 256);
      }
    }
    // Texts stop at their first NUL, as a C caller's would.
    input = std::string(input.c_str());
    std::string file = dir.write("fuzz.jsonl", input);
    for (const auto& e : kEntries) {
      SCOPED_TRACE(e.name);
      for (const std::string& arg : {input, file}) {
        char* doc = e.call(arg.c_str());
        ASSERT_NE(doc, nullptr);
        std::string text(doc);
        kc_free(doc);
        Json parsed;
        std::string err;
        ASSERT_TRUE(kc::parse_json(text, parsed, err)) << text;
        ASSERT_TRUE(parsed.is_object());
        ASSERT_TRUE(kc::is_valid_utf8(text));
        ++calls;
      }
    }
    int answer = kc_shell_is_pure_cpu_build(input.c_str());
    EXPECT_TRUE(answer == 0 || answer == 1);
    std::vector<float> floats(512);
    for (auto& f : floats) f = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 100.0f;
    take(kc_psi_shortlist_json(floats.data(), 256, floats.data(), 512, static_cast<int>(rng() % 3) - 1,
                               static_cast<int>(rng() % 4) - 1));
  }
  EXPECT_GT(calls, 1000);
}
