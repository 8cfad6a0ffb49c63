// The cold prompt of a long conversation: 24,000 short messages (about 720 KB), the size at
// which the outline used to cost tens of seconds. Its time grows in proportion to the
// message count (the Complexity line), and is compared against a baseline of the work any
// prompt of that conversation needs: rendering every message once and joining the blocks.
#include "bridge/prompt.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

namespace json = boost::json;

json::array conversation(int64_t count) {
  json::array messages;
  for (int64_t i = 0; i < count; ++i)
    messages.push_back(json::object{{"role", i % 2 ? "assistant" : "user"},
                                    {"content", "message number " + std::to_string(i) + " with a little text"}});
  messages.push_back(json::object{{"role", "user"}, {"content", "latest"}});
  return messages;
}

void BM_ColdPrompt(benchmark::State& state) {
  auto messages = conversation(state.range(0));
  bridge::TurnRequest request;
  request.messages = &messages;
  request.system = std::get<0>(bridge::split_system_prompt(messages, {}));
  request.tool_choice_label = "none";
  bridge::PlannerContext ctx{"agy", "acct", "/nonexistent-archive"};
  for (auto _ : state) {
    auto plan = bridge::plan_turn_prompt(ctx, request, std::nullopt);
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
}

// Baseline: every message rendered once and the blocks joined.
void BM_RenderEveryMessage(benchmark::State& state) {
  auto messages = conversation(state.range(0));
  auto policy = bridge::ImagePolicy::omit("agy");
  for (auto _ : state) {
    std::string all;
    for (const auto& m : messages) {
      auto block = bridge::render_message(m, policy);
      if (block.index() == 0) all += std::get<0>(block) + "\n\n";
    }
    benchmark::DoNotOptimize(all);
  }
}

}  // namespace

BENCHMARK(BM_ColdPrompt)->Arg(6000)->Arg(12000)->Arg(24000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderEveryMessage)->Arg(24000)->Unit(benchmark::kMillisecond);
