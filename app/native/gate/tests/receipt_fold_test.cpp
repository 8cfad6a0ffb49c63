// Routing cards folded from the gate's entries on the active branch, and conversation
// names read from a naming model's answer.
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "gate_journal.hpp"
#include "receipt_fold.hpp"
#include "session_names.hpp"
#include "session_runtime.hpp"

namespace velinto::native {
namespace {

using namespace gatetest;
namespace Gate = NativeInputGate;
using Receipts = std::vector<Gate::Receipt>;
const std::string kDot = " \xC2\xB7 ";

class ReceiptFoldTest : public GateJournal {
 protected:
  void SetUp() override {
    GateJournal::SetUp();
    s_ = session_;
  }
  IndexedSession decision(const std::string& id, const std::string& json) {
    kc::Json data = parsed(json);
    data.put("occurrenceId", kc::Json::string_value(id));
    return Gate::appendGateEntry("kestrum.gate.decision", data, s_);
  }
  IndexedSession s_;
};

TEST_F(ReceiptFoldTest, EmptyBranches) {
  EXPECT_TRUE(Gate::foldReceipts(session_, true).empty());
  IndexedSession leafless = session_;
  leafless.leafId.reset();
  EXPECT_TRUE(Gate::foldReceipts(leafless, false).empty());
}

TEST_F(ReceiptFoldTest, StatesLabelsAndDetails) {
  s_ = Gate::recordReceipt("steer", "use v2", "Auto", s_);
  s_ = Gate::recordOutcome("steer", "queued_steer", {.detail = "Queued for the next agent boundary.", .queue = "steer"}, s_);
  s_ = Gate::recordReceipt("waiting", "hmm", "Auto", s_);
  s_ = Gate::recordOutcome("orphan", "delivered", {}, s_);  // an outcome without a receipt
  s_ = Gate::recordReceipt("low", "maybe", "Auto", s_);
  s_ = decision("low", R"({"outcome":{"applied":false,"reason":"low_confidence"}})");
  s_ = Gate::recordReceipt("todo", "add docs", "Queue", s_);
  s_ = decision("todo", R"({"appliedDisposition":"queue_todo","outcome":{"applied":true,"reason":"classified"}})");
  s_ = Gate::recordReceipt("ask", "why?", "Auto", s_);
  s_ = Gate::appendGateEntry("kestrum.side-answer.result.v1",
                             parsed(R"({"id":"ask","status":"cancelled","answer":"","error":"Stopped."})"), s_);
  s_ = Gate::appendGateEntry("kestrum.side-answer.result.v1", parsed(R"({"id":"never-seen","status":"done","answer":"x"})"), s_);
  s_ = Gate::recordReceipt("empty", "e", "Auto", s_);
  s_ = Gate::recordOutcome("empty", "failed", {.detail = ""}, s_);

  Receipts busy = Gate::foldReceipts(s_, true);
  ASSERT_EQ(busy.size(), 7u);
  EXPECT_EQ(busy[0], (Gate::Receipt{"steer", "queued", "Auto" + kDot + "Steer" + kDot + "queued",
                                    "Queued for the next agent boundary.", "use v2"}));
  EXPECT_EQ(busy[1], (Gate::Receipt{"waiting", "queued", "Auto" + kDot + "Choosing",
                                    "Classification in progress. Current work continues.", "hmm"}));
  EXPECT_EQ(busy[2], (Gate::Receipt{"orphan", "delivered", "Auto" + kDot + "Delivered", "Delivery confirmed.", ""}));
  EXPECT_EQ(busy[3], (Gate::Receipt{"low", "sent", "Auto" + kDot + "Sent", "Native delivery unchanged (low_confidence).", "maybe"}));
  EXPECT_EQ(busy[4], (Gate::Receipt{"todo", "todo_queued", "Queue" + kDot + "Added to todo" + kDot + "todo-todo",
                                    "Task committed to the todo backlog.", "add docs"}));
  EXPECT_EQ(busy[5], (Gate::Receipt{"ask", "answer_cancelled", "Side answer cancelled", "Stopped.", "why?"}));
  EXPECT_EQ(busy[6].detail, "");  // an empty detail is shown as such

  Receipts idle = Gate::foldReceipts(s_, false);
  EXPECT_EQ(idle[0].state, "queued_steer");
  EXPECT_EQ(idle[0].label, busy[0].label);
  EXPECT_EQ(idle[1], (Gate::Receipt{"waiting", "changed", "Auto" + kDot + "Changed",
                                    "Classification interrupted; review the retained input before resending.", "hmm"}));

  // A later outcome overrides the decision's state and detail.
  s_ = Gate::recordOutcome("low", "queued_followup", {.detail = "Will run after the current task finishes."}, s_);
  EXPECT_EQ(Gate::foldReceipts(s_, false)[3].state, "queued_followup");
}

TEST_F(ReceiptFoldTest, TheLastTwelveOfTheActiveBranch) {
  for (int i = 0; i < 13; ++i) s_ = Gate::recordReceipt("m" + std::to_string(i), "t", "Auto", s_);
  Receipts r = Gate::foldReceipts(s_, true);
  ASSERT_EQ(r.size(), 12u);
  EXPECT_EQ(r.front().id, "m1");
  EXPECT_EQ(r.back().id, "m12");

  // Entries on a branch the user left are not read, even later in the file.
  IndexedSession leftBranch = Gate::recordReceipt("elsewhere", "t", "Auto", s_);
  NativeSessionRuntime::appendEntry(leftBranch, "custom", parsed(R"({"customType":"note","data":{}})"));
  IndexedSession fresh = NativeSessionStore::index(session_.file);
  fresh.leafId = s_.leafId;  // the active branch ends before "elsewhere"
  for (const auto& receipt : Gate::foldReceipts(fresh, true)) EXPECT_NE(receipt.id, "elsewhere");
}

TEST(SessionNames, ParsingTheNamingModelsAnswer) {
  struct Case {
    std::string answer, result;
  } cases[] = {
      {"```json\n{\"title\":\"  \\\"Fix   the\\n parser\\\" \",\"slug\":\"fix-parser\"}\n```", "Fix the parser|fix-parser"},
      {R"({"title":"T","slug":"a-b-c-d"})", "T|a-b-c-d"},
      {R"({"title":"T","slug":"a-b-c-d-e"})", "The naming model returned an invalid title or short ID."},
      {R"({"title":"T","slug":"Fix-parser"})", "The naming model returned an invalid title or short ID."},
      {R"({"title":"T","slug":"single"})", "The naming model returned an invalid title or short ID."},
      {R"({"title":" '' ","slug":"a-b"})", "The naming model returned an invalid title or short ID."},
      {R"({"title":5,"slug":"a-b"})", "The naming model returned an invalid title or short ID."},
      {"[]", "The naming model returned an invalid title or short ID."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto p = SessionNameProposal::parse(c.answer);
      got = p.title + "|" + p.slug;
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.answer;
  }
  auto longTitle = SessionNameProposal::parse(R"({"title":")" + std::string(79, 'x') + R"( yz","slug":"a-b"})");
  EXPECT_EQ(longTitle.title, std::string(79, 'x'));  // cut to 80, then trimmed of spaces
  EXPECT_NE(failureOf([] { SessionNameProposal::parse("not json"); }).find("not JSON"), std::string::npos);
}

}  // namespace
}  // namespace velinto::native
