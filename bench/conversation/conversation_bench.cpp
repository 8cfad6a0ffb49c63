// Goals: consume + prepareForDisplay under 0.5 ms per delta with 10,000 committed rows,
// and a 10,000-entry journal loaded into rows in under 100 ms. Each benchmark reports
// its time against the goal as `vs_goal` (below 1 meets it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/conversation/journal_loader.hpp"
#include "app/conversation/projection.hpp"

namespace {

// CONVERSATION_BENCH_FRAMES shortens the feed for quick local profiling.
const int kFeedFrames = std::getenv("CONVERSATION_BENCH_FRAMES") ? std::atoi(std::getenv("CONVERSATION_BENCH_FRAMES")) : 50000;

using velinto::conversation::ConversationProjection;
using velinto::conversation::loadJournal;
using velinto::conversation::SessionKey;

// One journal entry line of a long session: user prompts, replies with tool calls, results.
std::string entryLine(int i) {
  const std::string id = "e" + std::to_string(i);
  const std::string stamp = "\"timestamp\":\"2026-03-01T10:00:00.000Z\"";
  switch (i % 4) {
    case 0:
      return "{\"type\":\"message\",\"id\":\"" + id + "\",\"parentId\":null," + stamp +
             ",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Please look at file " + id +
             " and fix the failing build step.\"}]}}";
    case 1:
      return "{\"type\":\"message\",\"id\":\"" + id + "\",\"parentId\":null," + stamp +
             ",\"message\":{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"thinking\",\"thinking\":\"plan\"},"
             "{\"type\":\"text\",\"text\":\"Looking now.\"},{\"type\":\"toolCall\",\"id\":\"t" +
             std::to_string(i) + "\",\"name\":\"bash\",\"arguments\":{\"command\":\"make\"}}],\"usage\":{\"input\":100,\"output\":20}}}";
    case 2:
      return "{\"type\":\"message\",\"id\":\"" + id + "\",\"parentId\":null," + stamp +
             ",\"message\":{\"role\":\"toolResult\",\"toolCallId\":\"t" + std::to_string(i - 1) +
             "\",\"toolName\":\"bash\",\"content\":[{\"type\":\"text\",\"text\":\"ok\"}],\"isError\":false}}";
    default:
      return "{\"type\":\"message\",\"id\":\"" + id + "\",\"parentId\":null," + stamp +
             ",\"message\":{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"Done with " + id +
             ".\"}]}}";
  }
}

std::string journalText(int entries) {
  std::string text = "{\"type\":\"session\",\"version\":3,\"id\":\"s\",\"timestamp\":\"2026-03-01T10:00:00.000Z\",\"cwd\":\"/tmp\"}\n";
  for (int i = 0; i < entries; ++i) text += entryLine(i) + "\n";
  return text;
}

// A projection live on a snapshot of `entries` journal entries (about 1.25 rows each).
ConversationProjection liveProjection(int entries) {
  ConversationProjection p({"W", "S", 2}, std::string("/tmp"));
  p.consume(R"({"type":"hello","workspaceId":"W","surfaceId":"S","protocol":2,"sessionId":"s","busy":true})");
  p.consume(R"({"type":"snapshot_begin"})");
  for (int i = 0; i < entries; ++i) p.consume("{\"type\":\"entry\",\"entry\":" + entryLine(i) + "}");
  p.consume(R"({"type":"snapshot_end"})");
  p.prepareForDisplay();
  return p;
}

// The feed of a long turn: each assistant message streams 40 deltas, is bound, starts its
// tool call, is committed (adopting the call) and the call ends. `firstEntry` % 4 == 1.
std::vector<std::string> liveFeed(int frames, int firstEntry) {
  std::vector<std::string> feed;
  feed.reserve(frames);
  int n = firstEntry;
  while (static_cast<int>(feed.size()) < frames) {
    const std::string key = "k" + std::to_string(n);
    const std::string id = "e" + std::to_string(n);
    feed.push_back("{\"type\":\"message_start\",\"key\":\"" + key + "\",\"message\":{\"role\":\"assistant\",\"content\":[]}}");
    for (int d = 0; d < 40; ++d)
      feed.push_back("{\"type\":\"delta\",\"key\":\"" + key + "\",\"channel\":\"" + (d < 5 ? "thinking" : "text") +
                     "\",\"text\":\"word \"}");
    feed.push_back("{\"type\":\"message_bound\",\"key\":\"" + key + "\",\"entryId\":\"" + id + "\"}");
    feed.push_back("{\"type\":\"tool_start\",\"toolCallId\":\"t" + std::to_string(n) + "\",\"toolName\":\"bash\",\"args\":{\"command\":\"make\"}}");
    feed.push_back("{\"type\":\"entry\",\"entry\":" + entryLine(n) + "}");
    feed.push_back("{\"type\":\"tool_end\",\"toolCallId\":\"t" + std::to_string(n) + "\",\"result\":\"ok\",\"durationMs\":12}");
    n += 4;
  }
  feed.resize(frames);
  return feed;
}

void BM_ConsumeAndPrepareAt10kRows(benchmark::State& state) {
  const ConversationProjection base = liveProjection(8000);  // 10,000 committed rows
  const auto feed = liveFeed(kFeedFrames, 8001);
  std::size_t rows = base.store.rows.size();
  for (auto _ : state) {
    state.PauseTiming();
    ConversationProjection p = base;
    state.ResumeTiming();
    for (const auto& frame : feed) {
      p.consume(frame);
      p.prepareForDisplay();
    }
    benchmark::DoNotOptimize(p.preparedLiveTranscript);
    rows = p.store.rows.size();
  }
  state.counters["rows_at_start"] = static_cast<double>(base.store.rows.size());
  state.counters["rows_at_end"] = static_cast<double>(rows);
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(feed.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(feed.size()));
}
BENCHMARK(BM_ConsumeAndPrepareAt10kRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadJournal10kEntries(benchmark::State& state) {
  const std::string text = journalText(10000);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto loaded = loadJournal(text, SessionKey{});
    rows = loaded.store.rows.size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadJournal10kEntries)->Unit(benchmark::kMillisecond);

}  // namespace
