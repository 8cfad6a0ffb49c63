// The gate's two pure steps through the C interface, each against a Boost.JSON parse of the
// same input document. Report: builder / parse and policy / parse time ratios.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "include/kestrumcore.h"

namespace {

const char* kInput =
    R"({"message":"also make the parser accept CRLF and add a test for it","phase":"tool","interruptEnabled":true,)"
    R"("goal":{"id":"g1","objective":"Ship the importer with tests","status":"active","held":false},)"
    R"("currentTask":{"id":"t1","title":"Write the CSV reader","lane":"in_progress"},)"
    R"("todos":[{"id":"t2","title":"Docs","notes":["mention limits"]},{"id":"t3","title":"Bench","notes":[]}],)"
    R"("recent":[{"role":"user","text":"start with the reader"},{"role":"assistant","text":"Reading the spec first."},)"
    R"({"role":"user","text":"keep it streaming"},{"role":"assistant","text":"Done with the tokenizer."}],)"
    R"("recentTools":["read src/csv.cpp","edit src/csv.cpp","bash make test"],"queue":{"steer":1,"followUp":0}})";

const char* kResponse =
    R"({"model":"kestrum-orn","usage":{"input_tokens":812,"output_tokens":9},"gate_orthogonal_v5_verified":true,)"
    R"("answers":{"stop_current":{"type":"noul","noul":0.04,"confidence":0.9},"defer_to_todo":{"type":"noul","noul":0.31},)"
    R"("pure_info_question":{"type":"noul","noul":0.02},"board_action":{"type":"choice","choice":"none","probabilities":)"
    R"({"none":0.97,"show_work":0.02,"edit_todo":0.01}},"timing_kind":{"type":"choice","choice":"ready","confidence":0.93},)"
    R"("todo_target":{"type":"choice","choice":"none","confidence":0.88}}})";

const char* kContext = R"({"phase":"tool","policyId":"kestrum.operational.default.v5","todoIds":["t2","t3"]})";

void BM_BuildRequest(benchmark::State& state) {
  for (auto _ : state) {
    char* out = kc_gate_build_primovane_request_json(kInput);
    benchmark::DoNotOptimize(out);
    kc_free(out);
  }
}
BENCHMARK(BM_BuildRequest);

void BM_BoostParseInput(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(kInput));
}
BENCHMARK(BM_BoostParseInput);

void BM_EvaluatePolicy(benchmark::State& state) {
  for (auto _ : state) {
    char* out = kc_gate_evaluate_policy_json(kResponse, kContext);
    benchmark::DoNotOptimize(out);
    kc_free(out);
  }
}
BENCHMARK(BM_EvaluatePolicy);

void BM_BoostParseResponse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(kResponse));
}
BENCHMARK(BM_BoostParseResponse);

}  // namespace
