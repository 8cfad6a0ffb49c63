// The work tools on a real journal: transactions appended through the session store,
// folded back by the native core, and read by velinto-rt's journal import.
#include <regex>

#include "app/command/command_failure.hpp"
#include "base/process.hpp"
#include "session_index.hpp"
#include "session_runtime.hpp"
#include "tools_fixture.hpp"
#include "work_tools.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;

class NativeToolsWork : public ToolsTest {
 protected:
  NativeToolsWork() {
    base::testing::write_file(journal_,
                              R"({"type":"session","version":3,"id":"s1","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})"
                              "\n");
    session_ = NativeSessionStore::index(journal_);
  }
  // The tool's text, or "error: " and the message; keeps the session after a write.
  std::string work(const std::string& name, const std::string& args, const std::string& origin = "agent") {
    try {
      auto r = NSR::executeWorkTool(name, parsed(args), session_, now_, origin);
      session_ = r.session;
      return r.text;
    } catch (const command::CommandFailure& f) {
      return std::string("error: ") + f.what();
    }
  }
  kc::Json state() { return NSR::foldWork(journal_); }
  fs::path journal_ = root_.path() / "s1.jsonl";
  IndexedSession session_;
  std::int64_t now_ = 1797000000123;
};

TEST_F(NativeToolsWork, Goals) {
  kc::Json empty = parsed(work("get_goal", "{}"));
  EXPECT_EQ(empty.find("revision")->number, 0);
  EXPECT_TRUE(empty.find("goal")->is_null());
  EXPECT_TRUE(empty.find("todos")->items.empty());
  EXPECT_EQ(work("update_goal", R"({"status":"active"})"), "error: No active goal on this branch.");
  EXPECT_EQ(work("create_goal", R"({"objective":"   "})"), "error: create_goal requires objective.");
  EXPECT_EQ(work("Get_goal", "{}"), "error: Unsupported work tool Get_goal");

  const std::string first = work("create_goal", R"({"objective":" ship it ","notes":["n1"],"criteria":[1]})");
  EXPECT_TRUE(std::regex_match(first, std::regex("Created goal goal-[0-9a-f]{8}:  ship it ")));
  const std::string second = work("create_goal", R"({"objective":"ship more","notes":["n1"]})");
  kc::Json s = state();
  EXPECT_EQ(s.find("revision")->number, 2);
  EXPECT_EQ(s.find("goal")->find("objective")->text, "ship more");
  EXPECT_EQ("Created goal " + s.find("goal")->find("id")->text + ": ship more", second);

  const struct {
    const char* name;
    std::string args, want, status;
    std::vector<std::string> notes;
  } kUpdates[] = {
      {"complete maps to completed", R"({"status":"complete"})", "Updated goal (revision 3).", "completed", {"n1"}},
      {"status is case-sensitive", R"({"status":"Active"})", "error: Invalid goal status Active.", "completed", {"n1"}},
      {"append to the goal's notes", R"({"append_note":"n2"})", "Updated goal (revision 4).", "completed", {"n1", "n2"}},
      {"append to given notes", R"({"notes":["x"],"append_note":"y"})", "Updated goal (revision 5).", "completed", {"x", "y"}},
      {"empty status changes nothing", R"({"status":""})", "Updated goal (revision 6).", "completed", {"x", "y"}},
  };
  for (const auto& c : kUpdates) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(work("update_goal", c.args), c.want);
    kc::Json goal = *state().find("goal");
    EXPECT_EQ(goal.find("status")->text, c.status);
    std::vector<std::string> notes;
    for (const auto& n : goal.find("notes")->items) notes.push_back(n.text);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST_F(NativeToolsWork, TodosNeedProofToFinish) {
  const std::string added = work("todo_update", R"({"action":"add","title":"  first  "})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(added, m, std::regex("Todo (todo-[0-9a-f]{8}) updated \\(add, revision 1\\)\\.")));
  const std::string id = m[1];
  EXPECT_EQ(work("todo_update", R"({"action":"add","item_id":"b","lane":"test"})"), "Todo b updated (add, revision 2).");
  kc::Json todos = *state().find("todos");
  ASSERT_EQ(todos.items.size(), 2u);
  for (const auto& t : todos.items) {
    if (t.find("id")->text == id) {
      EXPECT_EQ(t.find("title")->text, "first");
      EXPECT_EQ(t.find("order")->number, 0);
    } else {
      EXPECT_EQ(t.find("title")->text, "b");
      EXPECT_EQ(t.find("order")->number, 1);
    }
  }
  const std::size_t before = fs::file_size(journal_);
  const struct {
    const char* name;
    std::string args, origin, want;
  } kCases[] = {
      {"agent finishes without proof", R"({"action":"move","item_id":"b"})", "agent",
       "error: Moving or updating a task to done requires verification with method (command, test, manual, or parity_audit)."},
      {"agent rejects without a record", R"({"action":"move","item_id":"b","lane":"rejected","rejection":"x"})", "agent",
       "error: Moving task b to rejected requires a rejection record."},
      {"agent update into rejected", R"({"action":"update","item_id":"b","lane":"rejected"})", "agent",
       "error: Updating task b to rejected requires a rejection record."},
      {"bad lane", R"({"action":"add","lane":"Done","item_id":"c"})", "agent", "error: Invalid todo lane Done."},
      {"capital action is an update", R"({"action":"Add","item_id":"zz"})", "agent", "error: Task zz not found."},
      {"no action", R"({"item_id":"b"})", "agent", "error: todo_update requires action."},
      {"half a rejection", R"({"action":"update","item_id":"b","rejection":{"hypothesis":"h"}})", "agent",
       "error: Rejection requires non-empty hypothesis and failureReason."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(work("todo_update", c.args, c.origin), c.want);
  }
  EXPECT_EQ(fs::file_size(journal_), before) << "a refused call wrote to the journal";

  EXPECT_EQ(work("todo_update", R"({"action":"move","item_id":"b","verification":{"method":"test","command":"ctest"}})"),
            "Todo b updated (move, revision 3).");
  EXPECT_EQ(work("todo_update", "{\"action\":\"move\",\"item_id\":\"" + id + "\",\"lane\":\"rejected\"}", "human"),
            "Todo " + id + " updated (move, revision 4).");
  EXPECT_EQ(work("todo_update", R"({"action":"update","item_id":"b","title":" renamed ","append_note":"checked"})"),
            "Todo b updated (update, revision 5).");
  EXPECT_EQ(work("todo_update", "{\"action\":\"delete\",\"item_id\":\"" + id + "\"}"), "Todo " + id + " updated (delete, revision 6).");
  kc::Json after = *state().find("todos");
  ASSERT_EQ(after.items.size(), 1u);
  const kc::Json& b = after.items[0];
  EXPECT_EQ(b.find("lane")->text, "done");
  EXPECT_EQ(b.find("title")->text, " renamed ");
  EXPECT_EQ(b.find("verification")->find("method")->text, "test");
  EXPECT_EQ(b.find("notes")->items.size(), 1u);
}

TEST_F(NativeToolsWork, VelintoRtReadsTheLedgerAndAConflictStopsTheFold) {
  work("create_goal", R"({"objective":"ship"})");
  work("todo_update", R"({"action":"add","item_id":"t1","title":"write it"})");
  auto rt = [&](std::vector<std::string> args) {
    args.insert(args.begin(), (fs::path(VELINTO_BIN_DIR) / "velinto-rt").string());
    auto child = base::process::spawn({.argv = args, .env_set = {{"PI_CODING_AGENT_DIR", (home_ / ".pi/agent").string()}}});
    std::string text;
    auto status = child->communicate([&](base::process::Stream s, std::string_view p) {
      if (s == base::process::Stream::out) text += p;
    }, std::chrono::seconds(20));
    EXPECT_TRUE(status && status->success()) << text;
    return text;
  };
  rt({"thread", "resolve", "--harness", "pi", "--session", "thread-1", "--ensure", "--cwd", workspace_.string()});
  rt({"work", "import", "thread-1", journal_.string()});
  const std::string out = rt({"work", "get", "thread-1"});
  EXPECT_NE(out.find("\"ship\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"write it\""), std::string::npos) << out;

  // A transaction made against a stale revision makes the fold, and every work tool, fail.
  kc::Json fields = parsed(R"({"customType":"kestrum.work.v2","data":{"type":"transaction","origin":"agent",
      "expectedWorkRevision":0,"resultingWorkRevision":1,"occurredAt":1,"effects":[{"type":"goal_updated","update":{"status":"paused"}}]}})");
  session_ = NSR::appendEntry(session_, "custom", fields);
  EXPECT_EQ(work("get_goal", "{}"), "error: Work transaction expected revision does not match the reduced state");
}

}  // namespace
}  // namespace velinto::native::testing
