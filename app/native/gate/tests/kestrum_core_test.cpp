// The facade's take() on every kind of core answer, and the gate records decoded from the
// real core's request builder and policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <cmath>
#include <unistd.h>

#include "kestrum_core.hpp"

using namespace velinto::native;

namespace {

char* coreText(const char* s) {  // as the core hands it out: malloc'd, released by kc_free
  char* p = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(p, s);
  return p;
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KestrumCoreError& e) {
    return e.description();
  }
  return "(no failure)";
}

KestrumValue parse(const char* text) {
  KestrumValue v;
  std::string err;
  EXPECT_TRUE(kc::parse_json(text, v, err)) << err;
  return v;
}

}  // namespace

TEST(KestrumCoreFacade, Take) {
  const struct {
    const char* name;
    const char* text;  // nullptr: no result
    std::string want;
  } kCases[] = {
      {"no result", nullptr, "KestrumCore malformed result: op returned no result"},
      {"not json", "{nope", "KestrumCore malformed result: op returned invalid JSON: "},
      {"core error", R"({"ok":false,"error":{"code":"invalid_input","message":"bad"}})", "KestrumCore invalid_input: bad"},
      {"error without texts", R"({"ok":false,"error":{"code":3}})", "KestrumCore unknown: unknown error"},
      {"ok of another kind is success", R"({"ok":"false","x":1})", "(no failure)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got = failureOf([&] { KestrumCore::take(c.text ? coreText(c.text) : nullptr, "op"); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

TEST(KestrumCoreFacade, GateRequestRecord) {
  auto r = KestrumCore::buildPrimovaneRequest(parse(R"({"message":"hi","phase":"tool","todos":[{"id":"t"}]})"));
  EXPECT_EQ(r.model, "kestrum-orn");
  EXPECT_EQ(r.offeredActions,
            (std::vector<std::string>{"steer", "follow_up", "answer_question", "show_work", "queue_todo", "edit_todo",
                                      "interrupt_now"}));
  EXPECT_TRUE(r.timingIncluded);
  EXPECT_EQ(r.todoTargetCount, 1);
  EXPECT_EQ(r.policyId, "kestrum.operational.default.v5");
  EXPECT_GE(r.elapsedMicros, 0);
  EXPECT_TRUE(r.questions.find("stop_current"));
  EXPECT_EQ(failureOf([] { KestrumCore::buildPrimovaneRequest(parse(R"({"phase":"idle"})")); }),
            "KestrumCore invalid_input: Primovane input requires a message");
}

TEST(KestrumCoreFacade, GateDecisionRecord) {
  const KestrumValue context = parse(R"({"phase":"tool","actions":["steer","queue_todo"]})");
  auto d = KestrumCore::evaluatePolicy(
      parse(R"({"model":"m","usage":{"in":3},"answers":{"action":{"type":"choice","choice":"queue_todo","confidence":0.8,)"
            R"("probabilities":{"steer":0.3,"queue_todo":0.7}},"timing_kind":{"choice":"ready","confidence":0.9}}})"),
      &context);
  EXPECT_EQ(d.decision, "queue_todo");
  EXPECT_EQ(d.appliedDisposition, "queue_todo");
  EXPECT_EQ(d.reason, "classified");
  ASSERT_TRUE(d.probabilities);
  EXPECT_EQ(d.probabilities->size(), 2u);
  EXPECT_DOUBLE_EQ(d.probabilities->at("queue_todo"), 0.7);
  EXPECT_DOUBLE_EQ(*d.threshold, 0.52);
  EXPECT_EQ(d.timingKind, "ready");
  EXPECT_TRUE(d.skipTimingCall);
  EXPECT_TRUE(d.busy);
  EXPECT_EQ(d.model, "m");
  ASSERT_TRUE(d.usage);
  EXPECT_EQ(kc::write_json(*d.usage), R"({"in":3})");

  auto rejected = KestrumCore::evaluatePolicy(parse(R"({"answers":{"action":{"type":"choice","choice":"x"}}})"), &context);
  EXPECT_FALSE(rejected.decision);
  EXPECT_EQ(rejected.appliedDisposition, "steer");
  EXPECT_EQ(rejected.reason, "invalid_result");
  EXPECT_FALSE(rejected.usage);
  EXPECT_FALSE(rejected.probabilities);

  auto noContext = KestrumCore::evaluatePolicy(parse(R"({"answers":{}})"), nullptr);
  EXPECT_FALSE(noContext.busy);
  EXPECT_EQ(noContext.fallback, "send_now");
  EXPECT_EQ(failureOf([] { KestrumCore::evaluatePolicy(parse("[1]"), nullptr); }),
            "KestrumCore invalid_response: Primovane response must be a JSON object");

  for (bool busy : {true, false}) {
    auto off = KestrumGateDecision::offline(busy, "kestrum.operational.default.v5", "No Primovane tier answered");
    EXPECT_EQ(off.appliedDisposition, busy ? "steer" : "send_now");
    EXPECT_EQ(off.fallback, off.appliedDisposition);
    EXPECT_EQ(off.reason, "offline_fallback");
    EXPECT_EQ(off.busy, busy);
    EXPECT_FALSE(off.skipTimingCall);
    EXPECT_EQ(off.detail, "No Primovane tier answered");
  }
}

TEST(KestrumCoreFacade, ValuesAndTheArgumentWriter) {
  struct Case {
    const char* json;
    const char* written;
  } cases[] = {{"12", "12"},       {"12.5", "12.5"},         {"1e15", "1e+15"},       {"999999999999999", "999999999999999"},
               {"-0.0", "0"},      {"0.1", "0.1"},           {"[1.0,true,null]", "[1,true,null]"},
               {R"({"a":"\u00e9"})", R"({"a":"é"})"}};
  for (const auto& c : cases) EXPECT_EQ(KestrumCore::encode(parse(c.json)), c.written) << c.json;
  EXPECT_THROW(KestrumCore::encode(KestrumValue::number_value(std::nan(""))), std::domain_error);

  EXPECT_EQ(KestrumValues::int64Value(parse("7.5")), 8);
  EXPECT_EQ(KestrumValues::int64Value(parse("-7.5")), -8);
  EXPECT_FALSE(KestrumValues::int64Value(parse("\"7\"")));
  EXPECT_FALSE(KestrumValues::int64Value(parse("1e300")));  // refused, not wrapped
  const KestrumValue list = parse("[1,2]");
  EXPECT_FALSE(KestrumValues::at(list, std::int64_t{-1}));
  EXPECT_FALSE(KestrumValues::at(list, std::int64_t{2}));
  EXPECT_FALSE(KestrumValues::at(parse(R"({"0":1})"), std::int64_t{0}));
  EXPECT_TRUE(KestrumValues::equal(parse(R"({"a":1,"b":[2.0]})"), parse(R"({"b":[2],"a":1.0})")));
  EXPECT_FALSE(KestrumValues::equal(parse("1"), parse("\"1\"")));
}

TEST(KestrumCoreFacade, ContextMessages) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})", "a\nb"},
      {R"({"role":"assistant","content":[{"type":"toolCall"}],"summary":"S"})", "S"},
      {R"({"role":"assistant","content":[{"type":"toolCall"}]})", ""},
      {R"({"role":"user","content":"","summary":"S"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KestrumContextMessage::from(parse(c.json)).text, c.text) << c.json;
  auto m = KestrumContextMessage::from(parse(R"({"role":"toolResult","toolName":"bash","isError":"yes","timestamp":1.5})"));
  EXPECT_EQ(m.toolName, "bash");
  EXPECT_FALSE(m.isError);
  EXPECT_EQ(m.timestamp, 2);
  EXPECT_TRUE(m.content.is_null());
  for (const char* bad : {R"({"role":""})", R"({"role":5})", R"({"content":"x"})"}) {
    EXPECT_EQ(failureOf([&] { KestrumContextMessage::from(parse(bad)); }),
              "KestrumCore malformed result: context message without a role");
  }
}

TEST(KestrumCoreFacade, OperationsOnTheRealCore) {
  char dirTemplate[] = "/tmp/kestrum-facade-XXXXXX";
  const std::string dir = ::mkdtemp(dirTemplate);
  const std::string journal = dir + "/s.jsonl";
  {
    std::FILE* f = std::fopen(journal.c_str(), "w");
    std::fputs(R"({"type":"session","version":3,"id":"s1","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})" "\n"
               R"({"type":"message","id":"e1","parentId":null,"timestamp":"2026-01-02T03:04:05.678Z","message":{"role":"user","content":"hi"}})" "\n"
               R"({"type":"custom","id":"e2","parentId":"e1","timestamp":"2026-01-02T03:04:06.000Z","customType":"kestrum.work.v2","data":{"type":"transaction","origin":"human","expectedWorkRevision":0,"resultingWorkRevision":1,"occurredAt":1,"effects":[{"type":"todo_added","occurredAt":1,"item":{"id":"t1","title":"T","lane":"todo","order":0}}]}})" "\n",
               f);
    std::fclose(f);
  }
  EXPECT_FALSE(KestrumCore::version().empty());

  KestrumSessionContext context = KestrumCore::buildContext(journal, std::nullopt, std::nullopt);
  EXPECT_EQ(context.sessionId, "s1");
  EXPECT_EQ(context.cwd, "/w");
  ASSERT_EQ(context.messages.size(), 1u);
  EXPECT_EQ(context.messages[0].role, "user");
  EXPECT_EQ(context.messages[0].text, "hi");
  EXPECT_EQ(context.thinkingLevel, "off");
  EXPECT_FALSE(context.model);

  KestrumWorkState work = KestrumCore::reduceWork(journal);
  EXPECT_EQ(work.workRevision, 1);
  ASSERT_EQ(work.todos.size(), 1u);
  EXPECT_EQ(kc::string_field(work.todos[0], "id", ""), "t1");
  EXPECT_EQ(work.lanes["todo"], 1);

  KestrumCompactionPlan plan = KestrumCore::planCompaction(journal, 200000, 4, std::nullopt);
  EXPECT_FALSE(plan.shouldCompact);
  EXPECT_EQ(plan.contextWindowTokens, 200000);
  EXPECT_TRUE(KestrumCore::planDiscipline(journal, std::string(""), std::nullopt).is_object());

  KestrumGPULockStatus lock = KestrumCore::gpuLockStatus(dir + "/gpu.lock");
  EXPECT_FALSE(lock.locked);
  EXPECT_EQ(lock.lockPath, dir + "/gpu.lock");

  EXPECT_FALSE(KestrumCore::isPureCPUBuild(""));

  std::vector<float> query(256, 0.0f), bank(3 * 256, 0.0f);
  query[0] = 1.0f;
  bank[256 * 2] = 1.0f;  // the third vector points the same way
  bank[256] = 0.5f;
  auto matches = KestrumCore::psiShortlist(query, bank, 3, 2);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].index, 2);
  EXPECT_TRUE(KestrumCore::psiShortlist(query, bank, 0, 2).empty());
  EXPECT_TRUE(KestrumCore::psiShortlist(query, bank, -3, 2).empty());
  EXPECT_EQ(failureOf([&] { KestrumCore::psiShortlist(std::vector<float>(255), bank, 3, 2); }),
            "KestrumCore malformed result: query vector must hold 256 values");
  EXPECT_EQ(failureOf([&] { KestrumCore::psiShortlist(query, bank, 4, 2); }),
            "KestrumCore malformed result: bank holds fewer than count*256 values");

  EXPECT_EQ(failureOf([] { KestrumCore::buildContext("", std::nullopt, std::nullopt); }),
            "KestrumCore invalid_input: jsonl_path is required");
  EXPECT_EQ(failureOf([] { KestrumCore::planDisciplineMemory("", std::nullopt); }),
            "KestrumCore invalid_input: entries_json is required");
  std::string cleanup = "rm -rf " + dir;
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}
