// One native step's work before its request leaves, on journals of 100 and 5,000 entries:
// in process (context rebuild, system prompt re-read, conversion, body), and end to end
// against the real Pi agent: the time from handing over a prompt to the request arriving at
// the scripted endpoint, for runTurn and for a warm `pi --mode rpc` on the same journal,
// both read from the endpoint's request log in the same run (counters "ours_ms", "pi_ms",
// "pi_over_ours").
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/settings/keychain.hpp"
#include "journal_format.hpp"
#include "model_services.hpp"
#include "ready_model.hpp"
#include "request_body.hpp"
#include "run_turn.hpp"
#include "session_runtime.hpp"
#include "tool_declarations.hpp"
#include "testing/peers/peers.hpp"

namespace {

namespace fs = std::filesystem;
namespace peers = testbed::peers;
using namespace velinto::native;
namespace NSR = NativeSessionRuntime;
using Clock = std::chrono::system_clock;

kc::Json message(const std::string& role, const std::string& text) {
  std::string json = R"({"role":")" + role + R"(","content":[{"type":"text","text":")" + text + R"("}],"timestamp":1767225600000)";
  if (role == "assistant") {
    json += R"(,"api":"openai-completions","provider":"fake","model":"fake-model","stopReason":"stop",)"
            R"("usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})";
  }
  kc::Json m;
  std::string error;
  kc::parse_json(json + "}", m, error);
  return m;
}

// A journal of `entries` alternating user and assistant messages, written line by line
// after the header of a freshly created session.
fs::path makeJournal(const fs::path& agentDir, const fs::path& cwd, int entries) {
  NativeModelServices services;
  IndexedSession s = NSR::createSession({.cwd = cwd.string(), .agentDir = agentDir.string(), .provider = "fake", .modelId = "fake-model"},
                                        services);
  std::ofstream out(s.file, std::ios::app | std::ios::binary);
  std::optional<std::string> parent = s.leafId;
  const std::string filler(360, 'x');
  for (int i = 0; i < entries; ++i) {
    kc::Json record = kc::Json::object();
    const std::string id = newEntryId();
    record.put("type", kc::Json::string("message"));
    record.put("id", kc::Json::string_value(id));
    record.put("parentId", parent ? kc::Json::string_value(*parent) : kc::Json());
    record.put("timestamp", kc::Json::string_value(journalTimestampNow()));
    record.put("message", message(i % 2 ? "assistant" : "user", "entry " + std::to_string(i) + " " + filler));
    out << writeRecord(record) << "\n";
    parent = id;
  }
  return s.file;
}

struct Bed {
  peers::ScratchDir scratch{"native-turn-bench"};
  std::unique_ptr<peers::ScriptedEndpoint> endpoint;
  std::optional<peers::AgentSetup> pi;
  std::map<int, fs::path> journals;
  Bed() {
    auto ep = peers::ScriptedEndpoint::start(R"({"turns":[{"match":{"api":"chat"},"reply":{"text":"ok"},"repeat":true}]})");
    if (!ep) throw std::runtime_error(ep.error().message);
    endpoint = std::move(*ep);
    auto setup = peers::pi(scratch.path(), endpoint->port());
    if (!setup) throw std::runtime_error(setup.error().message);
    pi = *setup;
    // Pi compacts a conversation that outgrows the model's window; the comparison is of
    // the same request, so neither side compacts.
    std::ofstream(pi->config_dir / "settings.json") << R"({"compaction":{"enabled":false}})";
    velinto::settings::VelintoKeychain::useStore(velinto::settings::makeFileSecretStore(scratch.path() / "keys"));
    for (int n : {100, 5000}) journals[n] = makeJournal(pi->config_dir, pi->workdir, n);
  }
  static Bed& get() {
    static Bed bed;
    return bed;
  }
  // Milliseconds since 1970 of the newest chat request in the log.
  std::int64_t lastRequestMs() const {
    std::int64_t last = 0;
    for (const auto& line : endpoint->log_lines()) {
      if (line.find("chat/completions") == std::string::npos) continue;
      auto at = line.find(R"("time":")");
      if (at == std::string::npos) continue;
      std::string t = line.substr(at + 8, 24);  // YYYY-MM-DDTHH:MM:SS.mmmZ
      std::tm tm{};
      strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
      last = static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(t.substr(20, 3));
    }
    return last;
  }
};

std::int64_t nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); }

void BM_StepPreparation(benchmark::State& state) {
  Bed& bed = Bed::get();
  const fs::path file = bed.journals.at(static_cast<int>(state.range(0)));
  const std::string agentDir = bed.pi->config_dir.string();
  ProviderEndpoint ep = NSR::resolveProviderEndpoint("fake", "fake-model", agentDir);
  for (auto _ : state) {
    IndexedSession s = NativeSessionStore::index(file);
    TurnRequestInputs in{.session = s, .provider = "fake", .modelId = "fake-model", .agentDir = agentDir, .endpoint = ep,
                         .apiKey = "dummy-key", .cwd = s.cwd, .tools = NSR::lazyToolDeclarations({}, {}, true)};
    TurnRequest r = NSR::buildTurnRequest(in, NSR::requestBody);
    benchmark::DoNotOptimize(r.request.body.size());
  }
}
BENCHMARK(BM_StepPreparation)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

// The prompt handed over until the request is logged, for both agents on the same journal.
void BM_PromptToRequestAgainstPi(benchmark::State& state) {
  Bed& bed = Bed::get();
  const int n = static_cast<int>(state.range(0));
  // Pi gets its own copy in a folder of its own, resumed with --continue.
  const fs::path piDir = bed.scratch.path() / ("pi-sessions-" + std::to_string(n));
  fs::create_directories(piDir);
  fs::copy_file(bed.journals.at(n), piDir / bed.journals.at(n).filename(), fs::copy_options::overwrite_existing);
  auto pi = peers::AgentProcess::start(*bed.pi, {"--mode", "rpc", "--session-dir", piDir.string(), "--continue"});
  if (!pi) {
    state.SkipWithError(pi.error().message.c_str());
    return;
  }
  auto piTurn = [&](const std::string& text) -> std::int64_t {
    const std::int64_t sent = nowMs();
    if (!(*pi)->send_line(R"({"type":"prompt","message":")" + text + R"("})")) return -1;
    if (!(*pi)->read_until("\"type\":\"agent_end\"", std::chrono::seconds(60))) return -1;
    return bed.lastRequestMs() - sent;
  };
  piTurn("warm up");  // a warm process: the first prompt loads everything
  IndexedSession session = NativeSessionStore::index(bed.journals.at(n));
  TurnEnvironment env;
  env.groundingText = [](const ContextBlockRequest&) { return std::nullopt; };  // the same work as Pi's: no engine
  env.workBoardProjection = [](const ContextBlockRequest&) { return std::nullopt; };
  env.taskHandoff = [](const std::string&, const std::string&, const std::string&) { return std::nullopt; };
  // Ours warm too: the first turn in a process reads the whole branch once.
  session = NSR::runTurn({.session = session, .prompt = "warm up", .agentDir = bed.pi->config_dir.string()}, env).session;
  double ours = 0, theirs = 0;
  int rounds = 0;
  for (auto _ : state) {
    const std::int64_t sent = nowMs();
    TurnOutcome out = NSR::runTurn({.session = session, .prompt = "next", .agentDir = bed.pi->config_dir.string()}, env);
    ours += static_cast<double>(bed.lastRequestMs() - sent);
    session = out.session;
    theirs += static_cast<double>(piTurn("next"));
    ++rounds;
  }
  (*pi)->stop(std::chrono::seconds(2));
  state.counters["ours_ms"] = ours / rounds;
  state.counters["pi_ms"] = theirs / rounds;
  state.counters["pi_over_ours"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_PromptToRequestAgainstPi)->Arg(100)->Arg(5000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
