#include "engine/mesh/admission_gate.hpp"

#include <gtest/gtest.h>

namespace brisel::mesh {
namespace {

using namespace std::chrono_literals;

// An authority that answers when the test says so, and a clock the test moves.
struct Fixture {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100h;
  std::vector<std::pair<std::string, std::function<void(base::Result<AuthorityVerdict>)>>> pending;
  AdmissionGate gate{[this] { return now; },
                     [this](const std::string& jkt, std::function<void(base::Result<AuthorityVerdict>)> done) {
                       pending.emplace_back(jkt, std::move(done));
                     }};
  void answer_admitted(std::vector<std::string> scopes = {"kestrum"}) {
    auto [jkt, done] = std::move(pending.front());
    pending.erase(pending.begin());
    done(AuthorityVerdict{true, AdmittedPeer{jkt, std::move(scopes), std::nullopt, false}, ""});
  }
  void answer_failure() {
    auto [jkt, done] = std::move(pending.front());
    pending.erase(pending.begin());
    done(base::Error{"AUTHORITY", "mesh authority admission failed: HTTP 503"});
  }
};

TEST(AdmissionGate, OneRequestPerDeviceAndAnswersFromTheCache) {
  Fixture f;
  int answers = 0;
  f.gate.admit("dev1", "10.0.0.1", [&](auto r) { answers += r ? 1 : 0; });
  f.gate.admit("dev1", "10.0.0.2", [&](auto r) { answers += r ? 1 : 0; });
  ASSERT_EQ(f.pending.size(), 1u);  // single flight: the second waits
  f.answer_admitted();
  EXPECT_EQ(answers, 2);
  EXPECT_TRUE(f.pending.empty());
  EXPECT_TRUE(f.gate.admitted_for_scope("dev1", "kestrum"));
  EXPECT_FALSE(f.gate.admitted_for_scope("dev1", "team_other"));
  // Admission lapses after 60 seconds without a re-check; the cache serves 40 of them.
  f.now += 39s;
  f.gate.admit("dev1", "10.0.0.1", [&](auto r) { answers += r ? 1 : 0; });
  EXPECT_TRUE(f.pending.empty());
  f.now += 22s;
  EXPECT_FALSE(f.gate.admitted_for_scope("dev1", "kestrum"));
}

TEST(AdmissionGate, FailuresSpendTheSharedBudgetAndOneSourceCannotDrainIt) {
  Fixture f;
  // One host minting fresh keys: its own budget of 8 runs out first.
  int limited = 0;
  for (int i = 0; i < 12; ++i) {
    f.gate.admit("minted" + std::to_string(i), "10.6.6.6", [&](auto r) {
      if (!r && r.error().message == "mesh authority admission is rate limited; retry shortly") ++limited;
    });
    while (!f.pending.empty()) f.answer_failure();
  }
  EXPECT_EQ(limited, 4);
  // Another host still gets through.
  bool ok = false;
  f.gate.admit("honest", "10.0.0.9", [&](auto r) { ok = static_cast<bool>(r); });
  ASSERT_EQ(f.pending.size(), 1u);
  f.answer_admitted();
  EXPECT_TRUE(ok);
  // Shared budget: 32 failures from many hosts exhaust it; about 2 seconds give one more.
  int shared_limited = 0;
  for (int i = 0; i < 40; ++i) {
    f.gate.admit("d" + std::to_string(i), "10.1.0." + std::to_string(i), [&](auto r) {
      if (!r && r.error().code == "RATE_LIMITED") ++shared_limited;
    });
    while (!f.pending.empty()) f.answer_failure();
  }
  EXPECT_GT(shared_limited, 0);
  f.now += 2s;
  bool again = false;
  f.gate.admit("late", "10.2.0.1", [&](auto) { again = true; });
  EXPECT_EQ(f.pending.size(), 1u);
  f.answer_failure();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace brisel::mesh
