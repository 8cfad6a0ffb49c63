// Goals: consume + prepareForDisplay under 0.5 ms per delta with 10,000 committed rows,
// and a 10,000-entry journal loaded into rows in under 100 ms. Each benchmark reports
// its time against the goal as `vs_goal` (below 1 meets it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/conversation/journal_loader.hpp"
#include "app/conversation/projection.hpp"
#include "json/json.hpp"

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

// The live feed of a working session: a user prompt, then ten assistant messages, each
// streaming 40 deltas (5 of reasoning), bound to its entry, starting a tool call, then
// committed (adopting the call) before the call ends.
std::vector<std::string> liveFeed(int frames, int firstEntry) {
  std::vector<std::string> feed;
  feed.reserve(frames);
  int n = firstEntry - 1;  // firstEntry % 4 == 1: n is a user entry
  while (static_cast<int>(feed.size()) < frames) {
    feed.push_back("{\"type\":\"entry\",\"entry\":" + entryLine(n) + "}");
    for (int m = 0; m < 10; ++m) {
      const int a = n + 1 + 4 * m;
      const std::string key = "k" + std::to_string(a);
      feed.push_back("{\"type\":\"message_start\",\"key\":\"" + key + "\",\"message\":{\"role\":\"assistant\",\"content\":[]}}");
      for (int d = 0; d < 40; ++d)
        feed.push_back("{\"type\":\"delta\",\"key\":\"" + key + "\",\"channel\":\"" + (d < 5 ? "thinking" : "text") +
                       "\",\"text\":\"word \"}");
      feed.push_back("{\"type\":\"message_bound\",\"key\":\"" + key + "\",\"entryId\":\"e" + std::to_string(a) + "\"}");
      feed.push_back("{\"type\":\"tool_start\",\"toolCallId\":\"t" + std::to_string(a) +
                     "\",\"toolName\":\"bash\",\"args\":{\"command\":\"make\"}}");
      feed.push_back("{\"type\":\"entry\",\"entry\":" + entryLine(a) + "}");
      feed.push_back("{\"type\":\"tool_end\",\"toolCallId\":\"t" + std::to_string(a) + "\",\"result\":\"ok\",\"durationMs\":12}");
    }
    n += 44;
  }
  feed.resize(frames);
  return feed;
}

// consume + prepareForDisplay for every frame, timed frame by frame; the goal is for the
// delta frames (the streamed text), which are most of the feed.
void BM_ConsumeAndPrepareAt10kRows(benchmark::State& state) {
  const ConversationProjection base = liveProjection(8000);  // 10,000 committed rows
  const auto feed = liveFeed(kFeedFrames, 8001);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    ConversationProjection p = base;
    double deltaSeconds = 0, allSeconds = 0, maxFrame = 0;
    std::size_t deltas = 0;
    for (const auto& frame : feed) {
      const auto start = Clock::now();
      p.consume(frame);
      p.prepareForDisplay();
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      allSeconds += took;
      maxFrame = std::max(maxFrame, took);
      if (frame.find("\"type\":\"delta\"") != std::string::npos) {
        deltaSeconds += took;
        ++deltas;
      }
    }
    state.SetIterationTime(allSeconds);
    state.counters["rows_at_end"] = static_cast<double>(p.store.rows.size());
    state.counters["per_delta_us"] = deltaSeconds / static_cast<double>(deltas) * 1e6;
    state.counters["per_frame_us"] = allSeconds / static_cast<double>(feed.size()) * 1e6;
    state.counters["max_frame_ms"] = maxFrame * 1e3;
    state.counters["delta_vs_goal"] = deltaSeconds / static_cast<double>(deltas) / 0.5e-3;  // goal 0.5 ms
  }
  state.counters["rows_at_start"] = static_cast<double>(base.store.rows.size());
  state.counters["frames"] = static_cast<double>(feed.size());
}
BENCHMARK(BM_ConsumeAndPrepareAt10kRows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_LoadJournal10kEntries(benchmark::State& state) {
  const std::string text = journalText(10000);
  std::size_t rows = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = loadJournal(text, SessionKey{});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rows = loaded.store.rows.size();
    benchmark::DoNotOptimize(loaded);
    state.PauseTiming();  // freeing the rows is not part of loading them
    { auto freed = std::move(loaded.store); }
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["vs_goal"] = seconds / static_cast<double>(state.iterations()) / 0.1;  // goal 100 ms
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadJournal10kEntries)->Unit(benchmark::kMillisecond);

// Baseline: only parsing every line into a JSON value, the floor any loader pays.
void BM_ParseJournalLinesOnly(benchmark::State& state) {
  const std::string text = journalText(10000);
  for (auto _ : state) {
    std::size_t pos = 0, values = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      kc::Json v;
      std::string err;
      values += kc::parse_json(std::string_view(text).substr(pos, nl - pos), v, err);
      pos = nl + 1;
    }
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_ParseJournalLinesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
