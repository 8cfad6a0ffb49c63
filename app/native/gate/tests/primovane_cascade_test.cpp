// The cascade against loopback fake tiers with scripted answers, statuses and delays.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/http/server.hpp"
#include "primovane_cascade.hpp"

using namespace velinto::native;
using Cascade = KestrumPrimovaneCascade;
using base::http::Request;
using base::http::Response;

namespace {

// One fast tier: answers every POST with the scripted status, body and delay.
struct FakeTier {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::atomic<int> hits{0};
  std::mutex mutex;
  std::vector<Request> requests;
  base::http::Server server;
  FakeTier() {
    server.route_stream("POST", "/v1/primovane", [this](const Request& r, base::http::ResponseStream& out) {
      ++hits;
      {
        std::lock_guard lock(mutex);
        requests.push_back(r);
      }
      if (delay.count() > 0) out.wait_for(delay);
      out.respond(Response{status, {{"Content-Type", "application/json"}}, body});
    });
    if (!server.start()) throw std::runtime_error("the fake tier could not listen");
  }
  std::string url() { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/primovane"; }
};

KestrumValue parse(const std::string& text) {
  KestrumValue v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err;
  return v;
}

const std::string kSteer =
    R"({"model":"fake","answers":{"action":{"type":"choice","choice":"steer","confidence":0.9,"probabilities":{"steer":0.8,"follow_up":0.2}}}})";
const KestrumValue kBusyInput = parse(R"({"message":"also fix the tests","phase":"tool","actions":["steer","follow_up"]})");

Cascade::Configuration localOnly(const std::string& corvantis, std::optional<std::string> tavrel = std::nullopt) {
  Cascade::Configuration c;
  c.corvantisURL = corvantis;
  c.tavrelURL = std::move(tavrel);
  c.corvantisTimeoutMillis = 300;
  c.tavrelTimeoutMillis = 300;
  return c;
}

}  // namespace

TEST(PrimovaneCascade, PlannedSteps) {
  Cascade::Configuration c;
  c.corvantisURL = "http://127.0.0.1:8129/v1/primovane";
  c.tavrelURL = "http://127.0.0.1:8123/v1/primovane";
  c.tolvaneURL = "https://gw.example/v1/primovane";
  c.cloudURL = "https://cloud.example/api/zantheric/v1/primovane";
  auto steps = Cascade(c, {}).steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].headers.empty());
  EXPECT_EQ(steps[1].headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"X-Kestrum-Busy-Policy", "fail_fast"}, {"X-Kestrum-Isolated", "true"}}));
  c.tolvaneToken = "";
  c.sessionId = "";
  c.cloudToken = "ct";
  c.cloudWalletScope = "personal";
  steps = Cascade(c, {}).steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2].tier, Cascade::Tier::cloud);
  EXPECT_EQ(steps[2].headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer ct"}}));
  c.tolvaneToken = " tok ";
  c.sessionId = "s1";
  c.cloudWalletScope = "Personal";
  steps = Cascade(c, {}).steps();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[2].headers, (std::vector<std::pair<std::string, std::string>>{
                                  {"Authorization", "Bearer  tok "}, {"X-Tolvane-Session-ID", "s1"}}));
  EXPECT_EQ(steps[3].headers.back(), (std::pair<std::string, std::string>{"X-Kestrum-Wallet-Scope", "Personal"}));
  EXPECT_EQ(Cascade::tierFromRaw("idle_tavrel"), Cascade::Tier::idleTavrel);
  EXPECT_FALSE(Cascade::tierFromRaw("nope"));
}

TEST(PrimovaneCascade, OfflineOutcomes) {
  const struct {
    const char* name;
    std::string input, phase, applied;
    std::vector<std::string> attempts;
  } kCases[] = {
      {"no steps, idle", R"({"message":"hi"})", "idle", "send_now", {"offline_fallback"}},
      {"no steps, busy", R"({"message":"hi"})", "streaming", "steer", {"offline_fallback"}},
      {"empty phase is busy", R"({"message":"hi"})", "", "steer", {"offline_fallback"}},
      {"no message", R"({"phase":"tool"})", "tool", "steer",
       {"build_request_failed: KestrumCore invalid_input: Primovane input requires a message", "offline_fallback"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto o = Cascade({}, {}).decide(parse(c.input), c.phase, std::nullopt);
    EXPECT_EQ(o.tier, Cascade::Tier::offline);
    EXPECT_EQ(o.attempts, c.attempts);
    EXPECT_EQ(o.decision.reason, "offline_fallback");
    EXPECT_EQ(o.decision.appliedDisposition, c.applied);
    EXPECT_EQ(o.decision.detail, "No Primovane tier answered");
  }
}

TEST(PrimovaneCascade, FailingTiersLeaveRecords) {
  FakeTier slow, busy, good;
  slow.body = kSteer;
  slow.delay = std::chrono::milliseconds(4000);
  busy.status = 503;
  busy.body = std::string(159, 'b') + "\xC3\xA9tail";  // the cut at 160 bytes splits a character
  good.body = kSteer;
  auto c = localOnly(slow.url(), busy.url());
  c.corvantisFallbackURL = good.url();
  const auto t0 = std::chrono::steady_clock::now();
  auto o = Cascade(c, {}).decide(kBusyInput, "tool", std::nullopt);
  ASSERT_EQ(o.attempts.size(), 1u);  // the fallback address of the local server answered
  EXPECT_EQ(o.attempts[0], "local_corvantis:KestrumCore timeout: " + slow.url() + " exceeded 300ms");
  EXPECT_EQ(o.tier, Cascade::Tier::localCorvantis);
  EXPECT_EQ(o.decision.decision, "steer");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));  // the budget held, not the 4 s reply

  c.corvantisFallbackURL.reset();
  auto failed = Cascade(c, {}).decide(kBusyInput, "tool", std::nullopt);
  ASSERT_EQ(failed.attempts.size(), 3u);
  EXPECT_EQ(failed.attempts[1],
            "idle_tavrel:KestrumCore http_503: " + busy.url() + ": " + std::string(159, 'b') + "\xEF\xBF\xBD");
  EXPECT_EQ(failed.attempts[2], "offline_fallback");
  std::lock_guard lock(busy.mutex);
  EXPECT_EQ(busy.requests.back().headers.get("X-Kestrum-Busy-Policy"), "fail_fast");
  const auto sent = parse(busy.requests.back().body);
  EXPECT_TRUE(sent.find("model") && sent.find("state") && sent.find("questions"));
  EXPECT_FALSE(sent.find("offeredActions"));
}

TEST(PrimovaneCascade, RepliesJudged) {
  const std::string orthogonal = R"({"model":"orn","answers":{"defer_to_todo":{"noul":0.9},"timing_kind":{"choice":"ready","confidence":0.9}})";
  const struct {
    const char* name;
    std::string input, phase, reply;
    std::vector<std::string> attempts;
    std::string applied, reason;
  } kCases[] = {
      {"orthogonal without the flag", R"({"message":"later: docs","phase":"tool"})", "tool", orthogonal + "}",
       {"local_corvantis:unverified_orthogonal_v5", "offline_fallback"}, "steer", "offline_fallback"},
      {"orthogonal with the flag", R"({"message":"later: docs","phase":"tool"})", "tool",
       orthogonal + R"(,"gate_orthogonal_v5_verified":true})", {}, "queue_todo", "classified"},
      {"idle action question needs no flag", R"({"message":"go"})", "idle",
       R"({"answers":{"action":{"type":"choice","choice":"send_now","confidence":1,"probabilities":{"send_now":1,"show_work":0,"queue_todo":0}}}})",
       {}, "send_now", "classified"},
      {"bare answer", R"({"message":"go","actions":["send_now"]})", "idle",
       R"({"type":"choice","choice":"send_now","confidence":1,"probabilities":{"send_now":1}})", {}, "send_now", "classified"},
      {"null answers", R"({"message":"go"})", "idle", R"({"answers":null})",
       {"local_corvantis:invalid_result", "offline_fallback"}, "send_now", "offline_fallback"},
      {"not json", R"({"message":"go"})", "idle", "<html>",
       {"local_corvantis:KestrumCore malformed result: Unsupported JSON value", "offline_fallback"}, "send_now", "offline_fallback"},
      {"low confidence returned at once", R"({"message":"go","actions":["send_now","queue_todo"]})", "idle",
       R"({"answers":{"action":{"type":"choice","choice":"queue_todo","confidence":1,"probabilities":{"send_now":0.6,"queue_todo":0.4}}}})",
       {}, "send_now", "low_confidence"},
  };
  FakeTier tier;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tier.body = c.reply;
    auto o = Cascade(localOnly(tier.url()), {}).decide(parse(c.input), c.phase, std::nullopt);
    ASSERT_EQ(o.attempts.size(), c.attempts.size()) << (o.attempts.empty() ? "" : o.attempts[0]);
    for (size_t i = 0; i < c.attempts.size(); ++i) EXPECT_EQ(o.attempts[i].substr(0, c.attempts[i].size()), c.attempts[i]);
    EXPECT_EQ(o.decision.appliedDisposition, c.applied);
    EXPECT_EQ(o.decision.reason, c.reason);
  }
}

TEST(PrimovaneCascade, HostedTiersOnlyWhenAllowed) {
  FakeTier local, gateway;
  local.status = 500;
  gateway.body = kSteer;
  auto c = localOnly(local.url());
  c.tolvaneURL = gateway.url();
  c.tolvaneToken = "gw-key";
  c.sessionId = "sess-9";
  c.cloudURL = gateway.url();
  auto refused = Cascade(c, [] { return false; }).decide(kBusyInput, "tool", std::nullopt);
  EXPECT_EQ(refused.attempts.size(), 2u);
  EXPECT_EQ(refused.attempts.back(), "offline_fallback");
  EXPECT_EQ(gateway.hits.load(), 0);

  auto allowed = Cascade(c, [] { return true; }).decide(kBusyInput, "tool", std::nullopt);
  EXPECT_EQ(allowed.tier, Cascade::Tier::tolvane);
  ASSERT_EQ(allowed.attempts.size(), 1u);
  EXPECT_EQ(allowed.attempts[0].substr(0, 34), "local_corvantis:KestrumCore http_5");
  std::lock_guard lock(gateway.mutex);
  EXPECT_EQ(gateway.requests.back().headers.get("Authorization"), "Bearer gw-key");
  EXPECT_EQ(gateway.requests.back().headers.get("X-Tolvane-Session-ID"), "sess-9");
}

TEST(PrimovaneCascade, OfferedActionsJoinTheInput) {
  FakeTier tier;
  tier.body = R"({"answers":{"action":{"type":"choice","choice":"queue_todo","confidence":1,"probabilities":{"queue_todo":1}}}})";
  Cascade cascade(localOnly(tier.url()), {});
  auto added = cascade.decide(parse(R"({"message":"x"})"), "idle", std::vector<std::string>{"queue_todo"});
  EXPECT_EQ(added.decision.decision, "queue_todo");
  auto kept = cascade.decide(parse(R"({"message":"x","actions":["send_now"]})"), "idle", std::vector<std::string>{"queue_todo"});
  EXPECT_EQ(kept.tier, Cascade::Tier::offline);  // queue_todo is not among the input's own offer
  EXPECT_GE(kept.latencyMillis, 0);
}
