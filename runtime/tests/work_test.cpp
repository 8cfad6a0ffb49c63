#include <gtest/gtest.h>

#include <fstream>

#include "rt_fixture.hpp"
#include "runtime/paths.hpp"
#include "runtime/todo_plan.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"
#include "runtime/work_ledger.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

json::value J(std::string_view text) { return *parse_json_text(text); }

class WorkTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    thread_ = make_thread("t1");
  }
  json::object create(std::string_view args = R"({"objective":"Ship"})") {
    auto r = update_thread_work_file(thread_, "/tmp", J(args));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
    return r ? *r : json::object{};
  }
  Result<json::object> todo(std::string_view args, const std::string& cwd = "/tmp") {
    return update_thread_work_action(thread_, cwd, J(args));
  }
  Result<json::object> update(std::string_view args) {
    return handle_work_request(thread_, "/tmp", J(args));
  }
  json::object state() { return *read_thread_work_state(thread_); }
  std::vector<json::value> lines() {
    std::vector<json::value> out;
    std::ifstream in(*work_ledger_path(thread_));
    std::string l;
    while (std::getline(in, l)) out.push_back(J(l));
    return out;
  }
  std::string first_todo_id() { return std::string(state()["todos"].as_array()[0].at("id").as_string()); }
  std::string thread_;
};

TEST_F(WorkTest, MissingLedgerReadsAsDefaultAndFirstAppendWritesHeader) {
  auto s = state();
  EXPECT_EQ(s["work_revision"].as_int64(), 0);
  EXPECT_TRUE(s["goal"].is_null());
  EXPECT_FALSE(fs::exists(work_dir()));

  create();
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].at("ledger").as_string(), "kestrum.work.thread.v1");
  EXPECT_EQ(l[0].at("id").as_string(), thread_);
  EXPECT_TRUE(l[1].at("parentId").is_null());
  EXPECT_EQ(fs::status(*work_ledger_path(thread_)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(work_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(todo(R"({"action":"batch_add","items":[{"title":"a"},{"title":"b"}]})").ok());
  l = lines();
  ASSERT_EQ(l.size(), 3u);  // no second header; one transaction
  EXPECT_EQ(l[2].at("parentId"), l[1].at("id"));
  EXPECT_EQ(l[2].at("data").at("expectedWorkRevision").as_int64(), 1);
  EXPECT_EQ(state()["work_revision"].as_int64(), 2);
}

TEST_F(WorkTest, CreateRefusesToReplaceAnUnfinishedGoal) {
  auto missing = update_thread_work_file(thread_, "/tmp", J(R"({"objective":"   "})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "objective is required");
  EXPECT_FALSE(fs::exists(work_dir()));

  auto created = create(R"({"objective":" Ship ","criteria":["a",2,"b"],"parent_goal_id":"g0","parent_todo_id":""})");
  EXPECT_EQ(created["message"].as_string(),
            "Goal created: " + std::string(created["goal"].at("id").as_string()) + "\nObjective:  Ship \nStatus: active");
  EXPECT_EQ(compact(created["goal"].at("criteria")), R"(["a","b"])");
  EXPECT_TRUE(created["goal"].at("parent").at("todoItemId").is_null());

  auto again = update_thread_work_file(thread_, "/tmp", J(R"({"objective":"Other"})"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "goal_exists");
  ASSERT_TRUE(update(R"({"status":"abandoned"})").ok());
  EXPECT_TRUE(update_thread_work_file(thread_, "/tmp", J(R"({"objective":"Other"})")).ok());
}

TEST_F(WorkTest, GoalUpdateRules) {
  auto no_goal = update("{}");
  ASSERT_FALSE(no_goal.ok());
  EXPECT_EQ(no_goal.error().code, "no_goal");
  create();
  ASSERT_TRUE(todo(R"({"action":"add","title":"open task"})").ok());
  const struct {
    const char* name;
    const char* args;
    const char* code;  // "" = accepted
  } cases[] = {
      {"stale revision", R"({"expected_revision":7,"notes":["x"]})", "revision_conflict"},
      {"budget both ways", R"({"clear_token_budget":true,"token_budget":5})", "invalid_params"},
      {"unknown status", R"({"status":" active"})", "invalid_params"},
      {"complete with open task", R"({"status":"complete"})", "unfinished_tasks"},
      {"hold", R"({"hold_reason":"waiting","status":"active"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = update(c.args);
    if (*c.code) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
  }
  auto goal = state()["goal"].as_object();
  EXPECT_EQ(goal["status"].as_string(), "blocked");
  EXPECT_EQ(goal["holds"].as_array().size(), 1u);
  auto unchanged = update(R"({"objective":"  ","status":null,"criteria":"x"})");
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ((*unchanged)["message"].as_string(), "Goal unchanged (revision: 3).");
  auto lifted = update(R"({"lift_hold":true})");
  ASSERT_TRUE(lifted.ok());
  EXPECT_EQ((*lifted)["message"].as_string(), "Goal updated (revision: 4). Status: \"active\"");
  EXPECT_EQ(state()["goal"].at("holds").as_array().size(), 0u);
  ASSERT_TRUE(update(R"({"expected_revision":4,"append_note":"n1"})").ok());
  EXPECT_EQ(compact(state()["goal"].at("notes")), R"(["n1"])");
}

TEST_F(WorkTest, DoneAndRejectedLanesNeedEvidence) {
  create();
  ASSERT_TRUE(todo(R"({"action":"add","title":"t","item_id":"i1"})").ok());
  const struct {
    const char* name;
    std::string args;
    const char* code;
  } cases[] = {
      {"done without receipt", R"({"action":"move","item_id":"i1","lane":"done"})", "verification_required"},
      {"receipt without proof", R"({"action":"move","item_id":"i1","lane":"done","verification":{"method":"test","filesChecked":[" "]}})", "invalid_params"},
      {"bad method", R"({"action":"move","item_id":"i1","lane":"done","verification":{"method":"vibes","command":"x"}})", "invalid_params"},
      {"integration elsewhere", R"({"action":"move","item_id":"i1","lane":"done","verification":{"method":"command","command":"make","integration":{"targetDirectory":"/nonexistent","integrationSnippet":"m"}}})", "integration_mismatch"},
      {"rejected without record", R"({"action":"move","item_id":"i1","lane":"rejected"})", "rejection_required"},
      {"rejected too early", R"({"action":"move","item_id":"i1","lane":"rejected","rejection":{"hypothesis":"h","failureReason":"f","evidence":["e"]}})", "challenge_rule"},
      {"unknown lane", R"({"action":"move","item_id":"i1","lane":"later"})", "invalid_params"},
      {"unknown action", R"({"action":"frob","item_id":"i1"})", "invalid_params"},
      {"missing item", R"({"action":"delete","item_id":"nope"})", "not_found"},
      {"duplicate", R"({"action":"add","title":"t","item_id":"i1"})", "duplicate_item"},
  };
  std::string before = *read_text_file(*work_ledger_path(thread_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = todo(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
  }
  EXPECT_EQ(*read_text_file(*work_ledger_path(thread_)), before);

  // Delegated work needs an integration proof in the working tree.
  ASSERT_TRUE(todo(R"({"action":"update","item_id":"i1","assigned_worker":"w1"})").ok());
  auto no_proof = todo(R"({"action":"move","item_id":"i1","lane":"done","verification":{"method":"command","command":"make test"}})");
  ASSERT_FALSE(no_proof.ok());
  EXPECT_EQ(no_proof.error().code, "integration_required");
  fs::create_directories(root_ / "tree");
  fs::create_symlink(root_ / "tree", root_ / "link");
  std::string ok_args = R"({"action":"move","item_id":"i1","lane":"done","verification":{"method":"command","command":"make test","verifier":"me","outputSnippet":null,"integration":{"targetDirectory":")" +
                        (root_ / "link").string() + R"(","integrationSnippet":"merged abc"}}})";
  auto done = todo(ok_args, (root_ / "tree").string());
  ASSERT_TRUE(done.ok()) << done.error().message;
  auto t = state()["todos"].as_array()[0].as_object();
  EXPECT_EQ(t["lane"].as_string(), "done");
  EXPECT_EQ(t["verification"].at("verifier").as_string(), "agent");
  EXPECT_EQ(t["verification"].as_object().count("outputSnippet"), 0u);
  EXPECT_EQ(t["completionOrigin"].as_string(), "agent");
}

TEST_F(WorkTest, FourDistinctChallengesAllowRejection) {
  create();
  ASSERT_TRUE(todo(R"({"action":"add","title":"idea","item_id":"i1"})").ok());
  for (const char* c : {"same", " same ", "other", "third"})
    ASSERT_TRUE(todo(std::string(R"({"action":"challenge","item_id":"i1","challenge":")") + c + "\"}").ok());
  auto early = todo(R"({"action":"move","item_id":"i1","lane":"rejected"})");
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().message.find("has 3/4 distinct challenges"), std::string::npos);
  auto fourth = todo(R"({"action":"challenge","item_id":"i1","challenge":"fourth","challenge_evidence":["log"]})");
  ASSERT_TRUE(fourth.ok());
  EXPECT_NE((*fourth)["message"].as_string().find("attempt 5 logged"), std::string::npos);
  ASSERT_TRUE(todo(R"({"action":"move","item_id":"i1","lane":"rejected"})").ok());
  EXPECT_EQ(state()["lanes"].at("rejected").as_int64(), 1);
}

TEST_F(WorkTest, ReorderNeedsAnExactPermutation) {
  create();
  ASSERT_TRUE(todo(R"({"action":"batch_add","items":[{"title":"a","item_id":"a"},{"title":"b","item_id":"b"},{"title":"c","item_id":"c"}]})").ok());
  std::string gid(state()["goal"].at("id").as_string());
  for (const char* ids : {R"(["a","b"])", R"(["a","b","b"])", R"(["a","b","z"])"}) {
    auto r = todo(std::string(R"({"action":"reorder","goal_id":")") + gid + R"(","item_ids":)" + ids + "}");
    ASSERT_FALSE(r.ok());
  }
  ASSERT_TRUE(todo(std::string(R"({"action":"reorder","goal_id":")") + gid + R"(","item_ids":["c","a","b"]})").ok());
  std::string order;
  auto s = state();
  for (auto& t : s["todos"].as_array()) order += std::string(t.at("id").as_string());
  EXPECT_EQ(order, "cab");
}

TEST_F(WorkTest, UpdateWithNothingUsableWritesNothing) {
  create();
  ASSERT_TRUE(todo(R"({"action":"add","title":"t","item_id":"i1","notes":["n"]})").ok());
  auto before = lines().size();
  auto r = todo(R"({"action":"update","item_id":"i1","title":"   "})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["message"].as_string(), "Todo item i1 unchanged.");
  EXPECT_EQ(lines().size(), before);
  ASSERT_TRUE(todo(R"({"action":"update","item_id":"i1","append_note":"m"})").ok());
  EXPECT_EQ(compact(state()["todos"].as_array()[0].at("notes")), R"(["n","m"])");
}

TEST_F(WorkTest, AdoptionOnlyIntoAnEmptyLedger) {
  auto legacy = J(R"({"goal":{"id":"g1","objective":"old"},"todos":[{"id":"a","notes":"one"},{"title":"no id"},{"id":"b","goalId":null}]})");
  auto r = adopt_legacy_work(thread_, "/tmp", legacy);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["adopted_effects"].as_int64(), 3);
  EXPECT_EQ((*r)["work_revision"].as_int64(), 1);
  auto s = state();
  EXPECT_EQ(compact(s["todos"].as_array()[0].at("notes")), R"(["one"])");
  EXPECT_TRUE(s["todos"].as_array()[1].at("goalId").is_null());
  auto before = *read_text_file(*work_ledger_path(thread_));
  auto again = adopt_legacy_work(thread_, "/tmp", legacy);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "ledger_not_empty");
  EXPECT_EQ(*read_text_file(*work_ledger_path(thread_)), before);
}

TEST_F(WorkTest, ImportTakesTheActiveBranchAndChecksTheFold) {
  // A journal with an abandoned branch: e2 was superseded by e3 (both children of e1).
  auto src = root_ / "session.jsonl";
  std::ofstream(src)
      << R"({"type":"session","version":3,"id":"s","cwd":"/w"})" "\n"
      << R"({"type":"custom","customType":"kestrum.work.v1","id":"e1","parentId":null,"timestamp":"2026-01-01T00:00:00.000Z","data":{"type":"goal_created","goal":{"id":"g","objective":"o","status":"active"},"occurredAt":1}})" "\n"
      << R"({"type":"custom","customType":"kestrum.work.v2","id":"e2","parentId":"e1","data":{"type":"transaction","occurredAt":2,"expectedWorkRevision":1,"effects":[{"type":"todo_added","item":{"id":"lost"}}]}})" "\n"
      << R"({"type":"message","id":"m1","parentId":"e1"})" "\n"
      << R"({"type":"custom","customType":"kestrum.work.v2","id":"e3","parentId":"m1","data":{"type":"transaction","occurredAt":3,"expectedWorkRevision":1,"effects":[{"type":"todo_added","item":{"id":"kept"}}]}})" "\n";
  auto r = import_session_work(thread_, src.string());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["imported"].as_int64(), 2);
  auto s = state();
  ASSERT_EQ(s["todos"].as_array().size(), 1u);
  EXPECT_EQ(s["todos"].as_array()[0].at("id").as_string(), "kept");
  EXPECT_EQ(lines()[0].at("importedFrom").as_string(), src.string());

  // A legacy goal record is not a work entry: the rebuilt fold differs, nothing changes.
  auto legacy = root_ / "legacy.jsonl";
  std::ofstream(legacy)
      << R"({"type":"session","version":3,"id":"legacy"})" "\n"
      << R"({"type":"custom","customType":"pi-codex-goal","id":"l1","parentId":null,"data":{"goal":{"id":"lg"}}})" "\n"
      << R"({"type":"custom","customType":"kestrum.work.v2","id":"l2","parentId":"l1","data":{"type":"transaction","occurredAt":3,"expectedWorkRevision":0,"effects":[{"type":"todo_added","item":{"id":"x"}}]}})" "\n";
  auto before = *read_text_file(*work_ledger_path(thread_));
  auto mismatch = import_session_work(thread_, legacy.string());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().code, "import_mismatch");
  EXPECT_EQ(*read_text_file(*work_ledger_path(thread_)), before);
  for (auto& e : fs::directory_iterator(work_dir()))
    EXPECT_EQ(e.path().string().find(".import."), std::string::npos);

  auto exported = export_thread_work(thread_);
  ASSERT_TRUE(exported.ok());
  EXPECT_EQ((*exported)["entries"].as_array().size(), 2u);
}

TEST_F(WorkTest, FoldRejectsBrokenTransactions) {
  fs::create_directories(work_dir());
  const struct {
    const char* name;
    const char* line;
    const char* code;
  } cases[] = {
      {"no effects", R"({"type":"custom","customType":"kestrum.work.v2","id":"a","parentId":null,"data":{"type":"transaction","occurredAt":1,"expectedWorkRevision":0,"effects":[]}})", "invalid_work_entry"},
      {"wrong revision", R"({"type":"custom","customType":"kestrum.work.v2","id":"a","parentId":null,"data":{"type":"transaction","occurredAt":1,"expectedWorkRevision":3,"effects":[{}]}})", "work_revision_conflict"},
      {"no time", R"({"type":"custom","customType":"kestrum.work.v1","id":"a","parentId":null,"data":{"type":"goal_created"}})", "invalid_work_entry"},
      {"payload not object", R"({"type":"custom","customType":"kestrum.work","id":"a","parentId":null,"data":3})", "invalid_work_entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(*work_ledger_path(thread_)) << R"({"type":"session","version":3,"id":"t1"})" "\n" << c.line << "\n";
    auto s = read_thread_work_state(thread_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, c.code) << s.error().message;
  }
}

TEST_F(WorkTest, ViewsShowTheGoalAndItsLanes) {
  auto none = get_goal_view(thread_, J("{}"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)["goal"].is_null());
  EXPECT_FALSE(render_work_view(state()).has_value());
  create();
  ASSERT_TRUE(todo(R"({"action":"batch_add","items":[{"title":"a","lane":"in_progress"},{"title":"b","lane":"in_progress"},{"title":"c"}]})").ok());
  auto text = render_work_view(state());
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Goal [active] (rev 1): Ship\nLanes: todo 1, in_progress 2"), std::string::npos);
  EXPECT_EQ(text->find("Next in todo"), std::string::npos);
  auto view = get_goal_view(thread_, J(R"({"include":"summary"})"));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["goal"].at("tokenBudget").as_string(), "unlimited");
  EXPECT_TRUE((*view)["todos"].is_null());
  EXPECT_EQ((*view)["active_todos"].as_array().size(), 2u);
  auto mismatch = get_goal_view(thread_, J(R"({"goal_id":"goal-old"})"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().code, "goal_mismatch");
}

}  // namespace
}  // namespace velinto_rt::testing
