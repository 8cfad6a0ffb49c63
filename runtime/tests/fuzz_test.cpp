// Random and truncated input for every parser of outside data: it must fail cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "rt_fixture.hpp"
#include "runtime/lock.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/transcript.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"
#include "runtime/work_ledger.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class FuzzTest : public RtTest {};

std::vector<std::string> mutations(const std::string& seed, std::mt19937& rng, int count) {
  std::vector<std::string> out;
  for (std::size_t cut = 0; cut <= seed.size(); cut += std::max<std::size_t>(1, seed.size() / 40))
    out.push_back(seed.substr(0, cut));
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < count; ++i) {
    std::string s = seed;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips && !s.empty(); ++f) s[rng() % s.size()] = static_cast<char>(byte(rng));
    out.push_back(s);
  }
  return out;
}

TEST_F(FuzzTest, DamagedStateFilesGiveErrorsNotCrashes) {
  std::mt19937 rng(1234);
  std::string t = make_thread("s1");
  ASSERT_TRUE(update_thread_work_file(t, "/tmp", *parse_json_text(R"({"objective":"o"})")).ok());
  ASSERT_TRUE(update_thread_work_action(t, "/tmp", *parse_json_text(R"({"action":"add","title":"a"})")).ok());
  std::string ledger_seed = *read_text_file(*work_ledger_path(t));
  std::string registry_seed = *read_text_file(resolve_pi_session_registry_path());
  std::string lock_seed = R"({"pid":1,"token":"abc","start_ticks":5})";

  auto scratch = root_ / "scratch";
  fs::create_directories(scratch);
  for (const auto& m : mutations(ledger_seed, rng, 300)) {
    std::ofstream(scratch / "l.jsonl", std::ios::trunc) << m;
    auto s = load_session_work_state(scratch / "l.jsonl");
    if (!s) {
      EXPECT_FALSE(s.error().code.empty());
    }
    (void)scan_session_work_entries(m);
  }
  for (const auto& m : mutations(registry_seed, rng, 300)) {
    std::ofstream(scratch / "r.json", std::ios::trunc) << m;
    auto r = load_thread_registry(scratch / "r.json");
    if (r) {
      (void)registry_resolve_thread(*r, "@ripe-cardinal");
    } else {
      EXPECT_TRUE(r.error().code == "json" || r.error().code == "registry_invalid") << r.error().code;
    }
  }
  std::string transcript_seed =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}}]}})" "\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"Exit code: 1"}]}})" "\n"
      R"({"type":"PLANNER_RESPONSE","step_index":3,"response":"r","tool_calls":[{"name":"run"}]})" "\n"
      R"({"type":"RUN_COMMAND","content":"exited with code 2"})" "\n"
      R"({"type":"response_item","payload":{"type":"function_call","call_id":"k","name":"x","input":{}}})" "\n";
  for (const auto& m : mutations(transcript_seed, rng, 500)) {
    for (const auto& e : read_transcript_entries(m)) EXPECT_FALSE(e.role.empty());
  }
  for (const auto& m : mutations(lock_seed, rng, 300)) {
    std::ofstream(scratch / "x.lock", std::ios::trunc) << m;
    auto o = read_lock_file_owner(scratch / "x.lock");
    if (!o) {
      EXPECT_TRUE(o.error().code == "lock_unreadable" || o.error().code == "lock_invalid");
    }
  }
}

}  // namespace
}  // namespace velinto_rt::testing
