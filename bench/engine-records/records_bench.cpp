// Decode and encode of three engine records next to simdjson parsing the same bytes
// (simdjson builds its DOM only; our decode also checks every member and builds the
// record). Compare each BM_Decode_<x> with BM_Simdjson_<x> of the same run.
#include "engine/records/learning_records.hpp"
#include "engine/records/mesh_records.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

namespace {

using namespace brisel::records;

HealthAnswer sample_health() {
  HealthAnswer h;
  h.uptime_secs = 86400;
  h.connected_peers = 3;
  h.remote_peers = 2;
  h.events_count = 120345;
  h.db_path = "/home/user/.local/share/brisel/brisel.db";
  h.node_id = std::string(64, 'a');
  h.ticket = "brisel-node:" + std::string(120, 'x');
  h.relay_urls = {"https://relay.example/"};
  h.direct_addresses = {"192.0.2.1:4040", "[2001:db8::1]:4040"};
  h.peers = std::vector<ZuduPeerInfo>{};
  for (int i = 0; i < 3; ++i)
    h.peers->push_back(ZuduPeerInfo{"node" + std::to_string(i), "device" + std::to_string(i), 60u * i, "Ann",
                                    "laptop", "x25519", true, Person{"ann@example.com", i == 0}});
  h.process = Process{4242, "2026-12-17T07:00:00+00:00", "Thu Dec 17 07:00:00 2026", false, std::nullopt,
                      "/usr/bin/briseld", "blake3:" + std::string(64, 'b')};
  h.local_memory = LocalMemory{"ok", "ok", "/db", "/vault", VectorTelemetry{"space", 1000, 20, 30, 0, 1700000000}};
  h.board = *parse_value(R"({"status":"ok","producers":2,"cursor":"12"})");
  return h;
}

Archive sample_archive(size_t target_bytes) {
  Archive a;
  a.archive_id = "a1";
  a.session_id = "s1";
  a.range_start_entry_id = "e0";
  a.range_end_entry_id = "e-last";
  a.content_digest = "sha256:" + std::string(64, 'c');
  a.user_id = "usr_1";
  a.captured_at = "2026-12-17T07:00:00Z";
  size_t i = 0;
  // Measure the encoding every hundred messages, then trim to the target size.
  while (i % 100 != 0 || encode_text(a).size() < target_bytes) {
    ArchiveMessage m;
    m.id = "e" + std::to_string(i);
    m.role = i % 2 ? "assistant" : "user";
    m.content = "Please look at the build output \"line\" and fix the failing test number " + std::to_string(i) +
                ".\nIt fails with: expected 3, found 4.\t(see log)";
    if (i % 2) m.tool_calls = std::vector<ArchiveToolCall>{{"call" + std::to_string(i), "shell", "{\"cmd\":\"make test\"}", std::nullopt}};
    a.messages.push_back(std::move(m));
    ++i;
  }
  return a;
}

struct Fixture {
  std::string packet = encode_text(MeshPacket(sample_health()));
  std::string health = encode_text(sample_health());
  std::string archive = encode_text(sample_archive(1 << 20));
};
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

template <typename T>
void decode_bench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = decode_text<T>(text);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <typename T>
void encode_bench(benchmark::State& state, const std::string& text) {
  T record = *decode_text<T>(text);
  for (auto _ : state) {
    std::string out = encode_text(record);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void simdjson_bench(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Decode_MeshPacket(benchmark::State& s) { decode_bench<MeshPacket>(s, fixture().packet); }
void BM_Encode_MeshPacket(benchmark::State& s) { encode_bench<MeshPacket>(s, fixture().packet); }
void BM_Simdjson_MeshPacket(benchmark::State& s) { simdjson_bench(s, fixture().packet); }
void BM_Decode_HealthAnswer(benchmark::State& s) { decode_bench<HealthAnswer>(s, fixture().health); }
void BM_Encode_HealthAnswer(benchmark::State& s) { encode_bench<HealthAnswer>(s, fixture().health); }
void BM_Simdjson_HealthAnswer(benchmark::State& s) { simdjson_bench(s, fixture().health); }
void BM_Decode_Archive1MB(benchmark::State& s) { decode_bench<Archive>(s, fixture().archive); }
void BM_Encode_Archive1MB(benchmark::State& s) { encode_bench<Archive>(s, fixture().archive); }
void BM_Simdjson_Archive1MB(benchmark::State& s) { simdjson_bench(s, fixture().archive); }

BENCHMARK(BM_Decode_MeshPacket);
BENCHMARK(BM_Encode_MeshPacket);
BENCHMARK(BM_Simdjson_MeshPacket);
BENCHMARK(BM_Decode_HealthAnswer);
BENCHMARK(BM_Encode_HealthAnswer);
BENCHMARK(BM_Simdjson_HealthAnswer);
BENCHMARK(BM_Decode_Archive1MB);
BENCHMARK(BM_Encode_Archive1MB);
BENCHMARK(BM_Simdjson_Archive1MB);

}  // namespace
