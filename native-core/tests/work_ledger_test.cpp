#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"
#include "work/work_ledger.hpp"

using kc::Json;
using kctest::parse;
using kctest::fixture;
using kctest::TempDir;

namespace {

// Builds a journal from work payloads: each payload becomes one custom entry.
std::string journal(const std::vector<std::string>& payloads, const std::string& type = "kestrum.work.v2") {
  std::string out = R"({"type":"session","version":3,"id":"s"})" "\n";
  std::string parent = "null";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    std::string id = "e" + std::to_string(i);
    out += R"({"type":"custom","customType":")" + type + R"(","id":")" + id + R"(","parentId":)" + parent +
           R"(,"timestamp":"2026-01-02T03:04:05.000Z","data":)" + payloads[i] + "}\n";
    parent = "\"" + id + "\"";
  }
  return out;
}

bool fold_file(const std::string& path, kc::WorkFoldResult& fold, kc::Error& err) {
  kc::MappedFile file;
  kc::SessionIndex index;
  if (!kc::load_session(path, file, index, err)) return false;
  std::vector<std::size_t> branch;
  if (!kc::resolve_branch_heads(index, nullptr, branch, err)) return false;
  return kc::fold_work(index, file, branch, fold, err);
}

kc::WorkFoldResult fold_payloads(const std::vector<std::string>& payloads, const std::string& type = "kestrum.work.v2") {
  TempDir dir;
  kc::WorkFoldResult fold;
  kc::Error err;
  EXPECT_TRUE(fold_file(dir.write("w.jsonl", journal(payloads, type)), fold, err)) << err.message;
  return fold;
}

}  // namespace

TEST(WorkFold, FixtureLedgerFromTheRuntimeShape) {
  kc::WorkFoldResult fold;
  kc::Error err;
  ASSERT_TRUE(fold_file(fixture("journals/work_ledger.jsonl"), fold, err)) << err.message;
  EXPECT_EQ(fold.revision, 3);
  EXPECT_EQ(fold.provenance, "native");
  EXPECT_EQ(fold.entry_count, 3);
  EXPECT_EQ(fold.last_work_at, 1767323049000);
  ASSERT_EQ(fold.todos.size(), 3u);
  EXPECT_EQ(kc::string_field(fold.todos[0], "goalId", ""), "g1");
  EXPECT_EQ(kc::string_field(fold.todos[0], "lane", ""), "test");
  EXPECT_EQ(fold.goal.find("revision")->number, 3);
  EXPECT_NE(fold.goal.find("holds"), nullptr);
}

TEST(WorkFold, EntryTimesRevisionsAndErrors) {
  const struct {
    const char* name;
    std::vector<std::string> payloads;
    std::string code;
    std::string message;
  } kFailures[] = {
      {"payload not object", {"5"}, "invalid_work_entry", "Invalid work entry payload"},
      {"empty effects", {R"({"type":"transaction","expectedWorkRevision":0,"effects":[]})"}, "invalid_work_entry",
       "Atomic work transaction without effects"},
      {"expected as string", {R"({"type":"transaction","expectedWorkRevision":"0","effects":[1]})"},
       "work_revision_conflict", "Work transaction expected revision does not match the reduced state"},
      {"expected missing", {R"({"type":"transaction","effects":[1]})"}, "work_revision_conflict",
       "Work transaction expected revision does not match the reduced state"},
      {"expected stale", {R"({"type":"x"})", R"({"type":"transaction","expectedWorkRevision":0,"effects":[1]})"},
       "work_revision_conflict", "Work transaction expected revision does not match the reduced state"},
  };
  TempDir dir;
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.name);
    kc::WorkFoldResult fold;
    kc::Error err;
    EXPECT_FALSE(fold_file(dir.write("f.jsonl", journal(c.payloads)), fold, err));
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
  }
  // No usable time at all.
  std::string no_time = R"({"type":"session","version":3,"id":"s"})" "\n"
                        R"({"type":"custom","customType":"kestrum.work","id":"a","parentId":null,"data":{"occurredAt":-5}})" "\n";
  kc::WorkFoldResult fold;
  kc::Error err;
  EXPECT_FALSE(fold_file(dir.write("t.jsonl", no_time), fold, err));
  EXPECT_EQ(err.message, "Work entry without a valid time");

  auto f = fold_payloads({R"({"type":"x","occurredAt":1.5})"});
  EXPECT_EQ(f.last_work_at, 2);
  f = fold_payloads({R"({"type":"x","occurredAt":-5})"});
  EXPECT_EQ(f.last_work_at, 1767323045000);
  f = fold_payloads({R"({"type":"goal_created","goal":{"id":"g"}})", R"({"type":"x","occurredAt":10})",
                     R"({"type":"y","occurredAt":20})"});
  EXPECT_EQ(f.revision, 3);
  EXPECT_EQ(f.goal.find("revision")->number, 3);
  EXPECT_EQ(f.goal.find("updatedAt")->number, 20);
  f = fold_payloads({R"({"type":"x"})", R"({"type":"x"})", R"({"type":"x"})",
                     R"({"type":"transaction","expectedWorkRevision":3,"effects":[1,"a"]})"});
  EXPECT_EQ(f.revision, 4);
  EXPECT_EQ(f.provenance, "native");
  f = fold_payloads({R"({"type":"transaction","expectedWorkRevision":0,"resultingWorkRevision":10,"effects":[{}]})"});
  EXPECT_EQ(f.revision, 10);
}

TEST(WorkFold, LegacyGoalAndEmptyBranch) {
  auto f = fold_payloads({R"({"goal":{"id":"old"}})", R"({"goal":5})", R"({"goal":{"id":"newer"}})"}, "pi-codex-goal");
  EXPECT_EQ(f.provenance, "legacy");
  EXPECT_EQ(f.revision, 0);
  EXPECT_EQ(f.last_work_at, -1);
  EXPECT_EQ(f.entry_count, 0);
  EXPECT_EQ(kc::string_field(f.goal, "id", ""), "newer");
  EXPECT_NE(f.goal.find("holds"), nullptr);
  f = fold_payloads({});
  EXPECT_EQ(f.provenance, "none");
  EXPECT_TRUE(f.goal.is_null());
}

TEST(WorkFold, EffectRules) {
  kc::WorkFoldResult s;
  s.goal = parse(R"({"id":"g","tokenBudget":5})");
  kc::apply_effect(s, parse(R"({"type":"todo_added","item":{"id":"a","createdAt":-1,"old":1}})"), 100, false);
  ASSERT_EQ(s.todos.size(), 1u);
  EXPECT_EQ(kc::write_json(s.todos[0]),
            R"({"id":"a","createdAt":100,"old":1,"goalId":"g","notes":[],"subtasks":[],"executionAuthorization":"authorized","updatedAt":100})");
  kc::apply_effect(s, parse(R"({"type":"todo_added","item":{"id":"b"}})"), 101, false);
  kc::apply_effect(s, parse(R"({"type":"todo_added","item":{"id":"a","goalId":null}})"), 102, false);
  EXPECT_EQ(kc::string_field(s.todos[0], "id", ""), "a");  // replaced in place
  EXPECT_EQ(s.todos[0].find("old"), nullptr);
  EXPECT_TRUE(s.todos[0].find("goalId")->is_null());

  kc::apply_effect(s, parse(R"({"type":"todo_updated","itemId":"a","update":{"createdAt":5,"notes":null}})"), 103, false);
  EXPECT_EQ(s.todos[0].find("createdAt")->number, 102);
  EXPECT_EQ(s.todos[0].find("notes"), nullptr);

  kc::apply_effect(s, parse(R"({"type":"todo_updated","itemId":"b","update":{"humanDisposition":"ok","completionOrigin":"human"}})"), 104, false);
  kc::apply_effect(s, parse(R"({"type":"todo_moved","itemId":"b","toLane":"in_progress"})"), 105, false);
  EXPECT_NE(s.todos[1].find("humanDisposition"), nullptr);
  EXPECT_NE(s.todos[1].find("completionOrigin"), nullptr);
  kc::apply_effect(s, parse(R"({"type":"todo_moved","itemId":"b","toLane":"in_progress"})"), 106, true);
  EXPECT_EQ(s.todos[1].find("humanDisposition"), nullptr);
  EXPECT_EQ(s.todos[1].find("completionOrigin"), nullptr);
  kc::apply_effect(s, parse(R"({"type":"todo_updated","itemId":"b","update":{"humanDisposition":"x"}})"), 107, false);
  kc::apply_effect(s, parse(R"({"type":"todo_moved","itemId":"b","toLane":"done","verification":{"m":1}})"), 108, false);
  EXPECT_EQ(kc::string_field(s.todos[1], "completionOrigin", ""), "agent");
  EXPECT_EQ(s.todos[1].find("humanDisposition"), nullptr);
  EXPECT_NE(s.todos[1].find("verification"), nullptr);

  // An update that drops the id; a later delete also removes id-less todos.
  kc::apply_effect(s, parse(R"({"type":"todo_updated","itemId":"a","update":{"id":null}})"), 109, false);
  kc::apply_effect(s, parse(R"({"type":"todo_deleted","itemId":"b"})"), 110, false);
  EXPECT_TRUE(s.todos.empty());

  kc::apply_effect(s, parse(R"({"type":"goal_updated","update":{"tokenBudget":9,"x":null},"clearTokenBudget":true})"), 111, false);
  EXPECT_EQ(s.goal.find("tokenBudget"), nullptr);
  EXPECT_EQ(s.goal.find("updatedAt")->number, 111);
  kc::WorkFoldResult none;
  kc::apply_effect(none, parse(R"({"type":"goal_updated","update":{"a":1}})"), 1, false);
  EXPECT_TRUE(none.goal.is_null());
}

TEST(WorkState, OrderRunnableSignatureAndSnapshot) {
  kc::WorkFoldResult f;
  f.revision = 7;
  f.last_work_at = 1234;
  f.goal = parse(R"({"id":"g","objective":"Do it"})");
  f.todos = {parse(R"({"id":"b","order":2,"goalId":"g","title":"B"})"),
             parse(R"({"id":"a","goalId":"g","executionAuthorization":"pending","title":"A"})"),
             parse(R"({"id":"c","order":1,"goalId":"g","lane":"in_progress","title":"C"})"),
             parse(R"({"id":"d","order":"9","goalId":"g","lane":"done"})"),
             parse(R"({"id":"e","order":5,"goalId":"g","timing":{"kind":"time","notBefore":2000}})"),
             parse(R"({"id":"f","order":6,"goalId":"g","lane":"weird"})")};
  auto ordered = kc::ordered_todos(f);
  std::vector<std::string> ids;
  for (auto& t : ordered) ids.push_back(kc::string_field(t, "id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "c", "b", "e", "f"}));

  Json state = kc::reduce_work_state(f, 1000);
  EXPECT_EQ(kc::string_field(*state.find("runnable_todo"), "id", ""), "c");
  EXPECT_EQ(state.find("runnable_count")->number, 2);  // c and b; e is not due yet
  EXPECT_EQ(kc::reduce_work_state(f, 2000).find("runnable_count")->number, 3);
  EXPECT_EQ(state.find("code_progress_signature")->text,
            "v2:rev=7:goal=g:active:todo=3,in_progress=1,test=0,done=1,rejected=0:terminal=d:last=1234");
  EXPECT_EQ(kc::write_json(*state.find("lanes")), R"({"todo":3,"in_progress":1,"test":0,"done":1,"rejected":0})");
  EXPECT_EQ(kc::format_work_snapshot(f),
            "Goal: Do it\nStatus: active (rev 7)\nLanes: [todo: 3, in_progress: 1, test: 0, done: 1, rejected: 0]\n"
            "Active: [in_progress] C\nQueued:\n- #a: A\n- #b: B\n- #e: e");

  kc::WorkFoldResult empty;
  Json none = kc::reduce_work_state(empty, 0);
  EXPECT_TRUE(none.find("goal")->is_null());
  EXPECT_TRUE(none.find("last_work_at")->is_null());
  EXPECT_EQ(none.find("code_progress_signature")->text,
            "v2:rev=0:goal=-:-:todo=0,in_progress=0,test=0,done=0,rejected=0:terminal=:last=-1");
  EXPECT_EQ(kc::format_work_snapshot(empty), "No active goal set for this session.");

  kc::WorkFoldResult many;
  many.goal = parse(R"({"objective":"x"})");
  for (int i = 0; i < 13; ++i) many.todos.push_back(parse("{\"id\":\"t" + std::to_string(10 + i) + "\"}"));
  std::string snap = kc::format_work_snapshot(many);
  EXPECT_EQ(std::count(snap.begin(), snap.end(), '#'), 12);
  EXPECT_EQ(kc::reduce_work_state(many, 0).find("runnable_count")->number, 0);  // goal without id
}

TEST(BoardProjection, PicksListedMembersOnly) {
  kc::WorkFoldResult f;
  f.revision = 2;
  f.goal = parse(R"({"id":"g","secret":1,"revision":2.5,"holds":[{"reason":"r","x":1},"s"],"parent":{"goalId":"p","y":2}})");
  f.todos = {parse(R"({"id":"t","title":"T","private":1,"verification":{"method":"m","integration":{"mergedCommit":"c","z":1}},"attempts":[{"challenge":"c","q":1}]})")};
  kc::SessionIndex index;
  index.session_id = "sid";
  Json s = kc::project_session(index, f, 99);
  EXPECT_EQ(kc::write_json(*s.find("goal")),
            R"({"id":"g","revision":"3","holds":[{"reason":"r"}],"parent":{"goalId":"p"}})");
  EXPECT_EQ(kc::write_json(*s.find("todos")),
            R"([{"id":"t","title":"T","subtasks":[],"verification":{"method":"m","integration":{"mergedCommit":"c"}},"attempts":[{"challenge":"c"}]}])");
  EXPECT_EQ(s.find("title")->text, "sid");
  EXPECT_EQ(s.find("workRevision")->text, "2");
  f.goal = parse(R"({"revision":-2.5})");
  EXPECT_EQ(kc::project_session(index, f, 0).find("goal")->find("revision")->text, "-3");
}

TEST(WorkEntryPoints, ReduceAndBoardThroughTheCInterface) {
  Json doc = kctest::take(kc_work_reduce_session_json(fixture("journals/work_ledger.jsonl").c_str()));
  EXPECT_TRUE(doc.find("ok")->is_true());
  EXPECT_EQ(doc.find("work_revision")->number, 3);
  EXPECT_EQ(doc.find("sessionId")->text, "thread-1");
  EXPECT_EQ(doc.find("leafId")->text, "0000000d");
  EXPECT_EQ(doc.members.back().first, "elapsedMicros");

  TempDir dir;
  EXPECT_EQ(kctest::error_code(kctest::take(kc_work_reduce_session_json(dir.path().c_str()))), "file_unreadable");
  EXPECT_EQ(kctest::error_code(kctest::take(kc_board_projection_json(dir.path().c_str()))), "no_session_file");
  Json missing = kctest::take(kc_board_projection_json((dir.path() + "/nope.jsonl").c_str()));
  EXPECT_EQ(kctest::error_message(missing), "Session file is not readable: " + dir.path() + "/nope.jsonl");

  std::string ledger;
  {
    std::ifstream in(fixture("journals/work_ledger.jsonl"));
    ledger.assign(std::istreambuf_iterator<char>(in), {});
  }
  dir.write("older.jsonl", R"({"type":"session","version":3,"id":"old"})" "\n");
  std::string newer = dir.write("newer.jsonl", ledger);
  dir.write("notes.json", "{}");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  utimensat(AT_FDCWD, (dir.path() + "/older.jsonl").c_str(), times, 0);
  Json board = kctest::take(kc_board_projection_json(dir.path().c_str()));
  EXPECT_EQ(board.find("sourceFile")->text, newer);
  EXPECT_EQ(board.find("producerId")->text, "kestrum-core/1.0.0");
  EXPECT_EQ(board.find("workProvenance")->text, "native");
  EXPECT_EQ(board.find("elapsedMicros"), nullptr);
  const Json* session = board.find("session");
  EXPECT_EQ(session->find("goal")->find("secret"), nullptr);
  EXPECT_EQ(kc::string_field(session->find("todos")->items[0], "id", ""), "t1");
}

TEST(BoardProjection, RepeatedCallsDifferOnlyInTimes) {
  auto strip = [](Json doc) {
    doc.find("process")->remove("startedAt");
    doc.find("session")->remove("projectionAt");
    return kc::write_json(doc);
  };
  std::string path = fixture("journals/work_ledger.jsonl");
  Json a = kctest::take(kc_board_projection_json(path.c_str()));
  Json b = kctest::take(kc_board_projection_json(path.c_str()));
  EXPECT_EQ(strip(a), strip(b));
  EXPECT_EQ(a.find("session")->find("title")->text, "thread-1");
}
