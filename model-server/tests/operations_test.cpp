// The decision, multi-vector and voice operations through the real executable's stdio.
#include <fstream>

#include "model-server/tests/server_fixture.hpp"

namespace qx11::orn_test {
namespace {

namespace json = boost::json;

// Runs one stdio session and returns the reply lines after the ready line.
std::vector<json::value> session(const std::vector<std::string>& args, const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  const auto out = runOrn(args, input);
  EXPECT_EQ(out.status.code, 0) << out.err;
  std::vector<json::value> replies;
  std::istringstream in(out.out);
  std::string line;
  std::getline(in, line);  // ready
  while (std::getline(in, line)) replies.push_back(json::parse(line));
  EXPECT_EQ(replies.size(), requests.size()) << out.out << out.err;
  return replies;
}

std::vector<std::string> tinyStdio(const fs::path& heads, std::vector<std::string> more = {}) {
  auto args = tinyArgs(OrnFiles::shared().model(), heads);
  args.push_back("--stdio");
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string errorOf(const json::value& v) {
  const json::value* e = v.as_object().if_contains("error");
  return e ? std::string(e->as_string()) : std::string("(no error)");
}

double probabilitySum(const json::value& answer) {
  double s = 0;
  for (const auto& kv : answer.at("probabilities").as_object()) s += kv.value().to_number<double>();
  return s;
}

TEST(OrnPrimovane, RefusalsAndAnswers) {
  std::string many = R"({"op":"primovane","state":"s","questions":{)";
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string("\"q") + std::to_string(i) + "\":{\"type\":\"bool\"}";
  many += "}}";
  const auto replies = session(
      tinyStdio(OrnFiles::shared().heads()),
      {R"({"op":"primovane","state":"","questions":{"a":{"type":"bool"}}})",
       R"({"op":"primovane","state":5,"questions":{"a":{"type":"bool"}}})",
       R"({"op":"primovane","state":{},"questions":{}})",
       many,
       R"({"op":"primovane","state":"s","questions":{"ok":{"type":"bool"},"bad":{"type":"choice"}}})",
       R"({"op":"primovane","state":"s","questions":{"a":{"type":"choice","criteria":{"x":1,"y":2},"fast_head":"nope"}}})",
       R"({"state":{"task":"ship it","message":"is the build green?","user":"me"},"include_fast_heads":true,)"
       R"("questions":{"done":{"type":"bool","instructions":"Is the work done?"},)"
       R"("pick":{"type":"choice","criteria":{"a":"first","b":"second"}},)"
       R"("level":{"type":"score","scale":[1,3]}}})"});
  EXPECT_EQ(errorOf(replies[0]), "state must not be empty");
  EXPECT_EQ(errorOf(replies[1]), "state must be a string, object or array");
  EXPECT_EQ(errorOf(replies[2]), "questions must be an object naming at least one question");
  EXPECT_EQ(errorOf(replies[3]), "questions names over 256 questions");
  EXPECT_EQ(errorOf(replies[4]), "question bad (choice) needs a criteria object naming each choice");
  EXPECT_EQ(errorOf(replies[5]), "question a names unknown fast head nope");
  const json::value& r = replies[6];
  ASSERT_EQ(errorOf(r), "(no error)");
  EXPECT_EQ(r.at("object"), "primovane.decision");
  EXPECT_EQ(std::string(r.at("id").as_string()).rfind("pmv1_", 0), 0u);
  EXPECT_EQ(r.at("bool_trained"), false);
  EXPECT_FALSE(r.as_object().contains("gate_orthogonal_v5_verified"));
  EXPECT_EQ(r.at("fast_heads").as_object().size(), 8u);
  const auto& done = r.at("answers").at("done");
  EXPECT_EQ(done.at("type"), "bool");
  EXPECT_NEAR(probabilitySum(done), 1.0, 1e-12);
  EXPECT_EQ(done.at("value").as_bool(), done.at("probability").to_number<double>() >= 0.5);
  const auto& pick = r.at("answers").at("pick");
  EXPECT_NEAR(probabilitySum(pick), 1.0, 1e-12);
  const double pa = pick.at("probabilities").at("a").to_number<double>();
  EXPECT_EQ(pick.at("choice"), pa >= 0.5 ? "a" : "b");
  const auto& level = r.at("answers").at("level");
  EXPECT_EQ(level.at("type"), "score");
  const auto& lp = level.at("probabilities");
  const double expected = lp.at("1").to_number<double>() + 2 * lp.at("2").to_number<double>() + 3 * lp.at("3").to_number<double>();
  EXPECT_NEAR(level.at("value").to_number<double>(), expected, 1e-12);
  EXPECT_GT(r.at("usage").at("input_tokens").to_number<double>(), 0);
}

TEST(OrnPrimovane, NullCalibrationIsCachedAcrossRequests) {
  // A lettered choice on the language-model path: the second identical request takes the
  // placeholder logits from the cache, so it prefills only what its own prompt does not
  // share with the last prefill (the placeholder prompt of the first request).
  const std::string request = R"({"state":"the tests pass","questions":{"pick":{"type":"choice","criteria":{"a":"x","b":"y"}}}})";
  const auto replies = session(tinyStdio(OrnFiles::shared().heads()), {request, request});
  ASSERT_EQ(errorOf(replies[1]), "(no error)");
  EXPECT_EQ(replies[0].at("answers"), replies[1].at("answers"));
  EXPECT_EQ(replies[0].at("usage").at("input_tokens"), replies[1].at("usage").at("input_tokens"));
  const double first = replies[0].at("usage").at("prefilled_tokens").to_number<double>();
  const double second = replies[1].at("usage").at("prefilled_tokens").to_number<double>();
  EXPECT_LT(second, first - 10) << first << " " << second;
}

TEST(OrnPrimovane, RoutedQuestionsBlendTheirFastHead) {
  testing_support::TempDir dir;
  auto spec = OrnFiles::shared().spec;
  spec.extra["routing"] = json::object{
      {"fast_heads", json::object{{"todo_timing", json::object{{"blend", 0.25}, {"schemas", json::array{"timing"}}}}}}};
  testgen::writeHeadPack(dir / "heads", spec);
  const auto replies = session(
      tinyStdio(dir / "heads"),
      {R"({"state":"s","questions":{"when":{"type":"choice","schema":"timing",)"
       R"("criteria":{"todo_timing_0":"now","todo_timing_1":"later","zz":"never"}}}})"});
  const json::value& r = replies[0];
  ASSERT_EQ(errorOf(r), "(no error)");
  ASSERT_TRUE(r.as_object().contains("blended")) << json::serialize(r);
  EXPECT_EQ(r.at("blended"), (json::array{json::object{{"question", "when"}, {"fast_head", "todo_timing"}, {"blend", 0.25}}}));
  EXPECT_NEAR(probabilitySum(r.at("answers").at("when")), 1.0, 1e-12);
}

TEST(OrnPrimovane, RubricPathOnBoolTrainedPacks) {
  testing_support::TempDir dir;
  auto spec = OrnFiles::shared().spec;
  spec.extra["bool_trained"] = true;
  spec.extra["gate_orthogonal_v5_verified"] = true;
  testgen::writeHeadPack(dir / "heads", spec);
  const auto replies = session(
      tinyStdio(dir / "heads"),
      {R"({"state":"s","questions":{"quality":{"type":"score","criteria":["broken and unusable","works with major gaps",)"
       R"("works with minor gaps","complete and polished"]}}})"});
  const json::value& r = replies[0];
  ASSERT_EQ(errorOf(r), "(no error)");
  EXPECT_EQ(r.at("bool_trained"), true);
  EXPECT_EQ(r.at("gate_orthogonal_v5_verified"), true);
  const auto& a = r.at("answers").at("quality");
  EXPECT_NEAR(probabilitySum(a), 1.0, 1e-9);
  EXPECT_GE(a.at("value").to_number<double>(), 0);
  EXPECT_LE(a.at("value").to_number<double>(), 3);
  // Four level prompts, each with two option prompts, went through the tap cache.
  EXPECT_GT(r.at("usage").at("input_tokens").to_number<double>(), 4 * 40);
}

TEST(OrnMultiVector, IndexSearchSaveAndHealth) {
  testing_support::TempDir dir;
  testgen::writeHeadPack(dir / "heads", OrnFiles::shared().spec);
  fs::create_directories(dir / "heads" / "saved");
  fs::create_symlink(dir.path(), dir / "heads" / "link");
  json::array axis, other;
  for (int d = 0; d < 64; ++d) axis.emplace_back(d == 0 ? 1.0 : 0.0), other.emplace_back(d == 1 ? 1.0 : 0.0);
  const std::string items = json::serialize(json::array{
      json::object{{"key", "first"}, {"tokens", json::array{axis, axis}}},
      json::object{{"key", "second"}, {"tokens", json::array{other}}},
      json::object{{"key", "text item"}, {"text", "a picture of a cat"}}});
  const auto replies = session(
      tinyStdio(dir / "heads"),
      {R"({"op":"mv_index","bank":"clips","items":)" + items + R"(,"save_path":"saved/clips.mv"})",
       R"({"op":"mv_search","bank":"clips","query_tokens":[)" + json::serialize(other) + R"(],"top_k":2.9})",
       R"({"op":"mv_search","bank":"clips","text":"cat"})",
       R"({"op":"mv_index","bank":"clips","items":[{"key":"x","tokens":[[1]]}]})",
       R"({"op":"mv_index","bank":"fresh","items":[{"key":"ok","tokens":[)" + json::serialize(axis) + R"(]},{"key":""}]})",
       R"({"op":"mv_index","bank":"clips","items":[{"key":"y","tokens":[)" + json::serialize(axis) + R"(]}],"save_path":"../escape.mv"})",
       R"({"op":"mv_index","bank":"clips","items":[{"key":"y","tokens":[)" + json::serialize(axis) + R"(]}],"save_path":"/tmp/abs.mv"})",
       R"({"op":"mv_index","bank":"clips","items":[{"key":"y","tokens":[)" + json::serialize(axis) + R"(]}],"save_path":"link/clips.mv"})",
       R"({"op":"mv_index","bank":"b","items":[{"key":"k"}],"max_k":129})",
       R"({"op":"mv_search","bank":"nope","text":"x"})",
       R"({"op":"mv_search","bank":"clips","top_k":true,"text":"x"})",
       R"({"op":"mv_search","bank":"clips","query_tokens":[]})",
       R"({"op":"mv_search","bank":"clips","query_tokens":"x"})",
       R"({"op":"health"})"});
  EXPECT_EQ(replies[0].at("records"), 3);
  EXPECT_EQ(replies[0].at("bytes_per_record"), 9472);
  EXPECT_EQ(fs::file_size(dir / "heads" / "saved" / "clips.mv"), 64u + 9474u * 3);
  const auto& hits = replies[1].at("hits").as_array();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].at("key"), "second");
  EXPECT_EQ(hits[0].at("index"), 1);
  EXPECT_NEAR(hits[0].at("score").to_number<double>(), 1.0 + 2.5 * (1.0 - 0.38f), 1e-4);
  EXPECT_EQ(replies[1].at("query_tokens"), 1);
  EXPECT_EQ(replies[1].at("usage").at("input_tokens"), 0);
  EXPECT_EQ(replies[2].at("object"), "orn.mv_search");
  EXPECT_GT(replies[2].at("query_tokens").to_number<double>(), 1);
  EXPECT_EQ(errorOf(replies[3]), "each token vector must have 64 floats");
  EXPECT_EQ(errorOf(replies[4]), "item key must be a non-empty string");
  const std::string confined = "save_path must name a file inside the head pack folder (no absolute path, .. or link)";
  EXPECT_EQ(errorOf(replies[5]), confined);
  EXPECT_EQ(errorOf(replies[6]), confined);
  EXPECT_EQ(errorOf(replies[7]), confined);
  EXPECT_FALSE(fs::exists(dir / "escape.mv"));
  EXPECT_FALSE(fs::exists(dir / "clips.mv"));
  EXPECT_EQ(errorOf(replies[8]), "max_k must be in 1..128");
  EXPECT_EQ(errorOf(replies[9]), "no mv_bank named nope");
  EXPECT_EQ(errorOf(replies[10]), "invalid top_k");
  EXPECT_EQ(errorOf(replies[11]), "query_tokens must be non-empty");
  EXPECT_EQ(errorOf(replies[12]), "search needs text or query_tokens");
  // The failed requests kept the records added before their fault.
  EXPECT_EQ(replies[13].at("mv_banks"), (json::array{"clips", "fresh"}));
}

TEST(OrnVoice, GateActionAndTriggers) {
  const auto replies = session(tinyStdio(OrnFiles::shared().heads()),
                               {R"({"op":"voice","transcript":"stop the build"})",
                                R"({"op":"voice","transcript":"open the todo list","bank":"todos","top_k":2.7,"busy":true})",
                                R"({"op":"voice","transcript":""})",
                                R"({"op":"voice","transcript":"x","top_k":0.5})"});
  const json::value& plain = replies[0];
  EXPECT_EQ(plain.at("object"), "orn.voice");
  EXPECT_EQ(plain.at("trigger_mode"), "none");
  EXPECT_EQ(plain.at("trigger_bank"), "tools");
  EXPECT_TRUE(plain.at("triggers").as_array().empty());
  const auto& gate = plain.at("fast_heads").at("input_gate");
  EXPECT_EQ(plain.at("action"), gate.at("label"));
  EXPECT_EQ(plain.at("confidence"), gate.at("probability"));
  EXPECT_EQ(plain.at("latency_ms"), plain.at("usage").at("latency_ms"));
  EXPECT_EQ(replies[1].at("trigger_mode"), "psi_256d");
  EXPECT_EQ(replies[1].at("triggers").as_array().size(), 2u);
  EXPECT_EQ(errorOf(replies[2]), "transcript must be a non-empty string");
  EXPECT_EQ(errorOf(replies[3]), "invalid top_k");
}

}  // namespace
}  // namespace qx11::orn_test
