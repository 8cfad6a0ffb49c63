#include <gtest/gtest.h>

#include <cmath>

#include "test_support.hpp"

using kc::Json;
using kctest::take;

namespace {

std::vector<float> rows(std::initializer_list<float> scales, std::size_t zero_row = SIZE_MAX) {
  std::vector<float> bank;
  std::size_t r = 0;
  for (float s : scales) {
    for (int i = 0; i < 256; ++i) bank.push_back(r == zero_row ? 0.0f : s * (i % 2 ? 1.0f : 0.5f));
    ++r;
  }
  return bank;
}

std::vector<int> indices(const Json& doc) {
  std::vector<int> out;
  for (const Json& item : doc.find("items")->items) out.push_back(static_cast<int>(item.find("index")->number));
  return out;
}

}  // namespace

TEST(Shortlist, RanksByDotProductWithCosineScores) {
  std::vector<float> query = rows({1.0f});
  std::vector<float> bank = rows({1.0f, 2.0f, 1.0f, 0.0f}, 3);
  Json doc = take(kc_psi_shortlist_json(query.data(), 256, bank.data(), 4 * 256, 4, 10));
  EXPECT_EQ(doc.find("topK")->number, 4);
  // The longer row wins on the dot product; equal dots keep the lower index first.
  EXPECT_EQ(indices(doc), (std::vector<int>{1, 0, 2, 3}));
  EXPECT_NEAR(doc.find("items")->items[0].find("score")->number, 1.0, 1e-6);
  EXPECT_NEAR(doc.find("items")->items[1].find("score")->number, 1.0, 1e-6);
  EXPECT_EQ(doc.find("items")->items[3].find("score")->number, 0);
  std::vector<std::string> keys;
  for (auto& m : doc.members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "dim", "count", "topK", "items", "elapsedMicros"}));

  Json none = take(kc_psi_shortlist_json(query.data(), 256, bank.data(), 4 * 256, 4, 0));
  EXPECT_EQ(none.find("topK")->number, 0);
  Json null_bank = take(kc_psi_shortlist_json(query.data(), 256, nullptr, 0, 3, 2));
  EXPECT_EQ(null_bank.find("count")->number, 3);
  EXPECT_EQ(null_bank.find("topK")->number, 0);
  Json negative = take(kc_psi_shortlist_json(query.data(), 256, bank.data(), 4 * 256, -2, 2));
  EXPECT_EQ(negative.find("count")->number, 0);
}

TEST(Shortlist, RefusesCountsBeyondTheArrays) {
  std::vector<float> query = rows({1.0f});
  std::vector<float> bank = rows({1.0f, 2.0f});
  Json over = take(kc_psi_shortlist_json(query.data(), 256, bank.data(), 2 * 256, 3, 1));
  EXPECT_EQ(kctest::error_code(over), "invalid_input");
  EXPECT_EQ(kctest::error_message(over), "bank holds fewer than count x 256 floats");
  Json short_query = take(kc_psi_shortlist_json(query.data(), 255, bank.data(), 2 * 256, 2, 1));
  EXPECT_EQ(kctest::error_message(short_query), "query must hold at least 256 floats");
  std::vector<float> nan_bank = bank;
  nan_bank[0] = NAN;
  Json nan = take(kc_psi_shortlist_json(query.data(), 256, nan_bank.data(), 2 * 256, 2, 2));
  EXPECT_EQ(indices(nan), (std::vector<int>{1, 0}));
}

TEST(Shortlist, MatchesAPlainReferenceOnRandomData) {
  std::vector<float> query(256), bank(1000 * 256);
  unsigned seed = 7;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
  };
  for (auto& v : query) v = next();
  for (auto& v : bank) v = next();
  Json doc = take(kc_psi_shortlist_json(query.data(), 256, bank.data(), static_cast<std::int64_t>(bank.size()), 1000, 5));
  std::vector<std::pair<double, int>> ref;
  for (int r = 0; r < 1000; ++r) {
    double d = 0;
    for (int i = 0; i < 256; ++i) d += static_cast<double>(bank[r * 256 + i]) * query[i];
    ref.emplace_back(-d, r);
  }
  std::sort(ref.begin(), ref.end());
  for (int k = 0; k < 5; ++k) EXPECT_EQ(indices(doc)[k], ref[k].second);
}

TEST(GateEntries, RequestChecksAndDefaultOffer) {
  const struct {
    const char* input;
    const char* message;
  } kFailures[] = {
      {"[]", "Primovane input must be a JSON object"},
      {"null", "Primovane input must be a JSON object"},
      {R"({"message":""})", "Primovane input requires a message"},
      {R"({"message":"x","phase":"busy"})", "phase must be idle, streaming or tool"},
      {R"({"message":"x","actions":["fly"]})", "Unknown gate action fly"},
      {R"({"message":"x","actions":[]})", "Primovane input offers no actions"},
  };
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.input);
    Json doc = take(kc_gate_build_primovane_request_json(c.input));
    EXPECT_EQ(kctest::error_code(doc), "invalid_input");
    EXPECT_EQ(kctest::error_message(doc), c.message);
  }
  EXPECT_EQ(kctest::error_code(take(kc_gate_build_primovane_request_json("{"))), "invalid_json");
  Json idle = take(kc_gate_build_primovane_request_json(R"({"message":"hi"})"));
  EXPECT_EQ(kc::write_json(*idle.find("offeredActions")), R"(["send_now","show_work","queue_todo"])");
  std::vector<std::string> keys;
  for (auto& m : idle.members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "model", "state", "questions", "offeredActions", "timingIncluded",
                                            "todoTargetCount", "policyId", "elapsedMicros"}));
  Json busy = take(kc_gate_build_primovane_request_json(
      R"({"message":"hi","phase":"tool","todos":[{"id":"t"}],"interruptEnabled":false})"));
  EXPECT_EQ(kc::write_json(*busy.find("offeredActions")),
            R"(["steer","follow_up","answer_question","show_work","queue_todo","edit_todo"])");
  EXPECT_EQ(busy.find("todoTargetCount")->number, 1);
}

TEST(GateEntries, PolicyEvaluation) {
  Json bad = take(kc_gate_evaluate_policy_json("null", nullptr));
  EXPECT_EQ(kctest::error_code(bad), "invalid_response");
  EXPECT_EQ(kctest::error_message(bad), "Primovane response must be a JSON object");
  Json no_answers = take(kc_gate_evaluate_policy_json("{}", nullptr));
  EXPECT_EQ(no_answers.find("reason")->text, "invalid_result");
  EXPECT_EQ(no_answers.find("appliedDisposition")->text, "send_now");
  EXPECT_TRUE(no_answers.find("elapsedMicros")->is_number());
}
