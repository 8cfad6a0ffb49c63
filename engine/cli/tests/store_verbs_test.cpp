// `recall`, `remember`, `note`, `team read` and the argument records behind them, run
// through the real brisel on a real store; what was written is read back with sqlite3.
#include "engine/cli/tests/brisel_fixture.hpp"

#include "engine/store/cli_args.hpp"

namespace brisel::cli {
namespace {

using testing::BriselTest;

std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
  auto r = base::process::run({.argv = {"sqlite3", "-batch", db.string(), sql}});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  return r ? r->out : std::string();
}

TEST(StoreVerbArguments, RecordsDefaultsAndRefusals) {
  auto recall = store::parse_recall_args({});
  ASSERT_TRUE(recall);
  EXPECT_FALSE(recall->uri || recall->query || recall->block || recall->raw || recall->count);
  EXPECT_EQ(recall->max_chars, 8000u);
  EXPECT_EQ(recall->limit, 20u);
  auto short_forms = store::parse_recall_args({"-q", "wal", "-l", "5", "--max-chars", "+300"});
  auto long_forms = store::parse_recall_args({"--query=wal", "--limit=5", "--max-chars=300"});
  ASSERT_TRUE(short_forms && long_forms);
  EXPECT_EQ(short_forms->query, long_forms->query);
  EXPECT_EQ(short_forms->limit, 5u);
  EXPECT_EQ(short_forms->max_chars, 300u);
  auto remember = store::parse_remember_args({"brisel://user/a", "a fact", "-t", "one", "--tag", "two"});
  ASSERT_TRUE(remember);
  EXPECT_EQ(remember->tags, (std::vector<std::string>{"one", "two"}));
  auto daemon = store::parse_daemon_args({});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->bind, "127.0.0.1:4040");
  EXPECT_EQ(daemon->interval, 30u);
  auto team = store::parse_team_args({"read", "general"});
  ASSERT_TRUE(team);
  EXPECT_EQ(std::get<store::team_action::Read>(*team).limit, 20u);
  auto note_list = store::parse_note_args({"list", "-c", "ideas"});
  ASSERT_TRUE(note_list);
  EXPECT_EQ(std::get<store::note_action::List>(*note_list).category, "ideas");
  auto note_create = store::parse_note_args({"create", "ideas", "first", "-t", "T", "-c", "body"});
  ASSERT_TRUE(note_create);
  EXPECT_EQ(std::get<store::note_action::Create>(*note_create).content, "body");
  const std::vector<std::vector<std::string>> kRefused[] = {
      {{"--max-chars", "-3"}, {"--max-chars", "30x"}, {"--limit", "+"}, {"a", "b"}},
  };
  for (const auto& words : kRefused[0]) EXPECT_FALSE(store::parse_recall_args(words)) << words[0] << " " << words[1];
  EXPECT_FALSE(store::parse_remember_args({"brisel://user/a"}));
  EXPECT_FALSE(store::parse_note_args({"read", "ideas"}));
  EXPECT_FALSE(store::parse_daemon_args({"--local-memory-only", "--peer", "x"}));
  EXPECT_FALSE(store::parse_daemon_args({"--sandboxed-mesh"}));
  EXPECT_FALSE(store::parse_daemon_args({"--interval", "-1"}));
}

TEST_F(BriselTest, RememberWritesEachScopeWithTheDeviceAsOriginAndRefusesOtherKinds) {
  const struct {
    std::string uri, table;
  } kCases[] = {{"brisel://user/ana", "user_memories"},
                {"brisel://memory/style", "global_memories"},
                {"brisel://project/velinto", "project_memories"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    auto r = run({"-j", "remember", c.uri, "fact of " + c.table, "-t", "a", "--tag", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"id\":", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(",\"status\":\"ok\",\"uri\":\"" + c.uri + "\"}\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(sqlite3(db(), "SELECT count(*) FROM events WHERE origin_device='test-device'"), "3\n");
  // No device variable: USER names the origin; neither: "local-surface".
  // An empty device variable is used as it is, not skipped.
  auto empty_device = run({"remember", "brisel://user/ana", "from nobody"}, {}, true, {{"BRISEL_DEVICE", ""}});
  ASSERT_EQ(empty_device.status, 0) << empty_device.err;
  EXPECT_EQ(sqlite3(db(), "SELECT count(*) FROM events WHERE origin_device=''"), "1\n");
  auto refused = run({"remember", "brisel://vault/notes/x", "y"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: URI scheme 'brisel://vault/notes/x' does not support raw remember. Use 'brisel skill' or 'brisel "
            "note'.\n");
  auto bad = run({"remember", "not-a-uri", "y"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: URI error: ", 0), 0u) << bad.err;
  auto usage = run({"remember", "brisel://user/ana"});
  EXPECT_EQ(usage.status, 2);
}

TEST_F(BriselTest, RecallReadsPrintsBlocksAndSearches) {
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(run({"remember", "brisel://project/velinto", "entry number " + std::to_string(i) + " about WAL"}).status, 0);
  auto human = run({"recall", "brisel://project/velinto", "-l", "3"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out.rfind("=== Context for Project: velinto (showing 3 of 5 entries) ===\n• entry number ", 0), 0u)
      << human.out;
  // Each line "- entry number N about WAL" is 25 bytes: a budget of 55 allows two.
  auto block = run({"recall", "brisel://project/velinto", "--block", "--max-chars", "55"});
  ASSERT_EQ(block.status, 0);
  EXPECT_NE(block.out.find("... [truncated: 3 memories omitted (byte budget reached)]\n"), std::string::npos)
      << block.out;
  EXPECT_EQ(block.out.find("limit reached"), std::string::npos);
  auto limited = run({"recall", "brisel://project/velinto", "--block", "--limit", "3"});
  EXPECT_NE(limited.out.find("... [truncated: 2 older memories omitted (limit reached)]\n"), std::string::npos)
      << limited.out;
  auto raw = run({"recall", "brisel://project/velinto", "--raw", "--limit", "0"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out, "");
  auto count = run({"-j", "recall", "brisel://skills/none", "--count"});
  EXPECT_EQ(count.out, "{\"total_count\":0,\"uri\":\"brisel://skills/none\"}\n");
  auto search = run({"recall", "-q", "WAL", "brisel://project/velinto"});
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out.rfind("[brisel://project/velinto] entry number ", 0), 0u) << search.out;
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kRefusals[] = {
      {{"recall"}, "Error: Either a brisel:// URI or --query must be provided\n"},
      {{"recall", "-q", "x", "brisel://skills/s"}, "Error: Query URI must identify a memory scope\n"},
      {{"recall", "-q", "x", "brisel://project/a", "--project", "b"}, "Error: URI and project disagree\n"},
      {{"recall", "-q", "x", "brisel://user/a", "--target", "project"}, "Error: URI and target disagree\n"},
  };
  for (const auto& c : kRefusals) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(BriselTest, NotesAreSavedMirroredAndReadBack) {
  auto created = run({"-j", "note", "create", "ideas", "first", "-t", "First idea", "-c", "no final newline"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find(",\"status\":\"ok\",\"uri\":\"brisel://vault/ideas/first\"}"), std::string::npos);
  EXPECT_EQ(sqlite3(db(), "SELECT title FROM vault_notes WHERE category='ideas' AND slug='first'"), "First idea\n");
  EXPECT_EQ(run({"note", "read", "ideas", "first", "-r"}).out, "no final newline");
  EXPECT_EQ(run({"note", "read", "ideas", "first"}).out, "# First idea\n\nno final newline\n");
  EXPECT_EQ(run({"note", "list"}).out, "Vault Notes (1):\n• brisel://vault/ideas/first — First idea\n");
  auto missing = run({"-j", "note", "read", "ideas", "none"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "Note 'brisel://vault/ideas/none' not found\n");
  auto outside = run({"note", "create", "..", "x", "-t", "t", "-c", "c"});
  EXPECT_EQ(outside.status, 1);
}

TEST_F(BriselTest, TeamReadPrintsTheChannelOldestFirst) {
  ASSERT_EQ(run({"remember", "brisel://team/general", "first"}, {}, true, {{"BRISEL_TEAM_SCOPE", "kestrum"}}).status, 0);
  ASSERT_EQ(run({"remember", "brisel://team/general", "second"}, {}, true, {{"BRISEL_TEAM_SCOPE", "kestrum"}}).status, 0);
  auto read = run({"team", "read", "general"}, {}, true, {{"BRISEL_TEAM_SCOPE", "kestrum"}});
  ASSERT_EQ(read.status, 0) << read.err;
  const auto first = read.out.find("test-device: first");
  const auto second = read.out.find("test-device: second");
  EXPECT_NE(first, std::string::npos) << read.out;
  EXPECT_LT(first, second);
  auto json = run({"-j", "team", "read", "general", "--scope", "kestrum", "-l", "1"});
  EXPECT_NE(json.out.find("\"content\": \"second\""), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\"content\": \"first\""), std::string::npos);
  auto empty = run({"team", "read", "quiet", "--scope", "team:kestrum"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "=== Channel #quiet in kestrum (0 messages) ===\n");
  auto unbound = run({"team", "read", "general"});
  EXPECT_EQ(unbound.status, 1);
  EXPECT_NE(unbound.err.find("No default team scope"), std::string::npos) << unbound.err;
}

}  // namespace
}  // namespace brisel::cli

namespace brisel::cli {
namespace {

using testing::BriselTest;

// `handoff` keeps decisions in a private database beside the --db profile, never in it.
TEST_F(BriselTest, HandoffRecordsAndSupersedesDecisionsBesideTheProfile) {
  const std::vector<std::string> verb = {"handoff", "--cwd", dir().string(), "--session", "s1", "--request-json", "-"};
  auto recorded = run(verb, R"({"action":"record","topic":"db","decision":"use WAL","next":"measure"})");
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.out.find(R"("decision":"use WAL")"), std::string::npos) << recorded.out;
  EXPECT_NE(recorded.out.find(R"("task":"s1")"), std::string::npos);
  const auto handoff_db = db().parent_path() / (db().filename().string() + ".handoff") / "store.db";
  EXPECT_TRUE(std::filesystem::exists(handoff_db));
  EXPECT_FALSE(std::filesystem::exists(db()));  // the shared store is not opened
  const std::string id = recorded.out.substr(recorded.out.find(R"("id":")") + 6, 36);
  auto superseded = run(verb, R"({"action":"supersede","decision":"use WAL2","replaces":")" + id + "\"}");
  ASSERT_EQ(superseded.status, 0) << superseded.err;
  auto read = run(verb, "{}");
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("use WAL2"), std::string::npos) << read.out;
  EXPECT_EQ(read.out.find(R"("decision":"use WAL",)"), std::string::npos) << read.out;

  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  } kRefusals[] = {
      {{"handoff", "--cwd", ".", "--session", "s", "--request-json", "file.json"}, "{}", 2, "invalid value 'file.json'"},
      {{"handoff", "--cwd", ".", "--session", "s", "--request-json", "-"}, "[1]", 1,
       "Error: invalid handoff request: expected a JSON object"},
      {{"handoff", "--cwd", ".", "--session", "s", "--request-json", "-"}, R"({"action":"drop"})", 1,
       "Error: invalid handoff request: unknown action drop"},
      {{"handoff", "--cwd", ".", "--session", "s", "--request-json", "-"}, R"({"action":"record","topic":1})", 1,
       "Error: invalid handoff request: topic must be text"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.input);
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto without_db = run(verb, "{}", false);
  EXPECT_EQ(without_db.status, 1);
  EXPECT_EQ(without_db.err, "Error: handoff requires an explicit --db profile path\n");
}

}  // namespace
}  // namespace brisel::cli

namespace brisel::cli {
namespace {

using testing::BriselTest;

TEST_F(BriselTest, SkillsAreAddedShownAndDeletedAndAuditNeverPassesUnscanned) {
  auto added = run({"-j", "skill", "add", "deploy", "--description", "Ship it", "-s", "one", "--step", "two", "-s",
                    "three", "-c", "net"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find(R"(,"skill":"deploy","status":"ok"})"), std::string::npos) << added.out;
  EXPECT_EQ(run({"skill", "show", "deploy"}).out,
            "Name:         deploy\nDescription:  Ship it\nCapabilities: net\nSteps:\n  1. one\n  2. two\n  3. three\n");
  EXPECT_EQ(run({"-j", "skill", "show", "none"}).out, "null\n");
  EXPECT_EQ(run({"skill", "list"}).out, "Registered Secretless Skills (1):\n• deploy — Ship it\n");
  auto audit = run({"skill", "audit", "deploy"});
  EXPECT_EQ(audit.status, 1);
  EXPECT_EQ(audit.out, "");
  EXPECT_EQ(run({"skill", "audit", "none"}).err, "Error: Skill 'none' not found\n");
  EXPECT_EQ(run({"-j", "skill", "delete", "none"}).out, "{\"deleted\":false,\"status\":\"not_found\"}\n");
  EXPECT_EQ(run({"skill", "delete", "deploy"}).out, "Skill deleted: deploy\n");
  EXPECT_EQ(run({"skill", "show"}).status, 2);
  auto defaults = store::parse_skill_args({"add", "n", "--description", "d"});
  ASSERT_TRUE(defaults);
  const auto& a = std::get<store::skill_action::Add>(*defaults);
  EXPECT_EQ(a.scope, "global");
  EXPECT_TRUE(a.project.empty() && a.when_to_use.empty() && a.capabilities.empty() && a.steps.empty());
}

}  // namespace
}  // namespace brisel::cli
