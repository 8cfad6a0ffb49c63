// A session journal written by the real Pi coding agent (generated in the test run against
// the scripted endpoint) is indexed, built into a context, outlined, folded and planned.
#include <gtest/gtest.h>

#include "testing/peers/peers.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::take;

TEST(PiAgentJournal, IndexesContextOutlineWorkAndPlans) {
  testbed::peers::ScratchDir scratch("kc-pi-journal");
  auto journal = testbed::peers::generate_pi_journal(scratch.path() / "pi", {"say hi", "[tool] run echo hi"});
  ASSERT_TRUE(journal.ok()) << journal.error().code << ": " << journal.error().message;
  const std::string path = journal->string();

  Json context = take(kc_session_build_context_json(path.c_str(), nullptr, nullptr));
  ASSERT_TRUE(context.find("ok")->is_true()) << kc::write_json(context);
  EXPECT_FALSE(context.find("sessionId")->text.empty());
  EXPECT_GE(context.find("entryCount")->number, 6);  // model, thinking level, 2 user turns and replies
  std::vector<std::string> roles;
  for (const Json& m : context.find("messages")->items) roles.push_back(kc::string_field(m, "role", ""));
  EXPECT_EQ(std::count(roles.begin(), roles.end(), "user"), 2);
  EXPECT_GE(std::count(roles.begin(), roles.end(), "toolResult"), 1);
  EXPECT_TRUE(context.find("model")->is_object());

  Json outline = take(kc_message_outline_json(path.c_str(), nullptr, 2));
  EXPECT_EQ(outline.find("format")->text, "pi");
  ASSERT_GE(outline.find("messages")->items.size(), 3u);
  EXPECT_EQ(outline.find("messages")->items[0].find("preview")->text, "say hi");

  Json work = take(kc_work_reduce_session_json(path.c_str()));
  EXPECT_EQ(work.find("provenance")->text, "none");
  Json plan = take(kc_session_plan_discipline_json(path.c_str(), nullptr, nullptr));
  EXPECT_TRUE(plan.find("ok")->is_true()) << kc::write_json(plan);
  Json compaction = take(kc_session_plan_compaction_json(path.c_str(), 0, 0, R"({"force":true})"));
  EXPECT_TRUE(compaction.find("ok")->is_true()) << kc::write_json(compaction);
}
