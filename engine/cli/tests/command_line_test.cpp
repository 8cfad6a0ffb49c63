// The command line as a whole: global options, usage errors, the verbs this build only
// parses, and where the store is found when no --db is given.
#include "engine/cli/dispatch.hpp"
#include "engine/cli/tests/brisel_fixture.hpp"

namespace brisel::cli {
namespace {

using testing::BriselTest;
using testing::Outcome;

TEST(SplitGlobalOptions, TakesGlobalOptionsWhereverTheyStand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> db, vault;
    bool json;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"before the verb", {"--json", "--db", "a.db", "memory", "list"}, "a.db", std::nullopt, true, {"memory", "list"}},
      {"after the verb", {"memory", "list", "-j", "-d", "a.db"}, "a.db", std::nullopt, true, {"memory", "list"}},
      {"attached values", {"--db=a.db", "--vault=v", "session", "search", "x"}, "a.db", "v", false,
       {"session", "search", "x"}},
      {"verb options stay", {"memory", "list", "--target", "user", "--limit=5"}, std::nullopt, std::nullopt, false,
       {"memory", "list", "--target", "user", "--limit=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = split_global_options(c.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->global.db, c.db);
    EXPECT_EQ(r->global.vault, c.vault);
    EXPECT_EQ(r->global.json, c.json);
    EXPECT_EQ(r->words, c.words);
  }
}

TEST(SplitGlobalOptions, RefusesMissingAndRepeatedValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"no value at the end", {"memory", "list", "--db"}, "a value is required for '--db <DB>'"},
      {"an option where the value should be", {"--vault", "--json", "memory"}, "a value is required for '--vault"},
      {"empty attached value", {"--db=", "memory"}, "a value is required for '--db <DB>'"},
      {"twice", {"-d", "a.db", "memory", "--db", "b.db"}, "cannot be used multiple times"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = split_global_options(c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

// Random and cut command lines never crash the splitter, and every word that is not a
// global option comes through in order.
TEST(SplitGlobalOptions, FuzzedWords) {
  const std::vector<std::string> pool = {"--db", "-d", "--vault", "--json", "-j", "--db=", "--vault=x", "memory",
                                         "list", "--target", "user", "-", "--", "=", "-dx", "--dbx", "", "x"};
  uint64_t state = 42;
  auto next = [&] { return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> args(next() % 8);
    for (auto& a : args) a = pool[next() % pool.size()];
    auto r = split_global_options(args);
    if (!r) {
      EXPECT_EQ(r.error().code, "USAGE");
      continue;
    }
    EXPECT_LE(r->words.size(), args.size());
    for (const auto& w : r->words) EXPECT_TRUE(w != "--json" && w != "-j" && w != "--db" && w != "-d");
  }
}

// Refused command lines end with status 2 (usage) or 1 (verb not in this build) and
// never create the database.
TEST_F(BriselTest, RefusedCommandLinesOpenNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* stderr_text;
  };
  const Case cases[] = {
      {"no verb", {}, 2, "Usage: brisel [OPTIONS] <COMMAND>"},
      {"memory without a sub-verb shows its help", {"memory"}, 2, "replication-floor  Inspect or explicitly set"},
      {"unknown verb", {"recal"}, 2, "unrecognized subcommand 'recal'"},
      {"unknown global option", {"--dbpath", "x", "memory", "list"}, 2, "unexpected argument '--dbpath' found"},
      {"unknown memory sub-verb", {"memory", "lsit"}, 2, "unrecognized subcommand 'lsit'"},
      {"missing required option", {"memory", "list"}, 2, "the following required argument was not provided: target"},
      {"negative count", {"memory", "list", "--target", "user", "--limit=-1"}, 2, "invalid value '-1'"},
      {"apply-ops takes a positional", {"memory", "apply-ops", "--file", "plan.json"}, 2, "unexpected argument"},
      {"session index without a file", {"session", "index", "--project", "p"}, 2, "not provided: file"},
      {"profile set without --enabled", {"learning", "profile", "set"}, 2, "not provided: enabled"},
      {"profile target with a bad scope", {"learning", "profile", "target", "--context-file", "c", "--scope", "team"},
       2, "invalid value 'team'"},
      {"learning profile init", {"learning", "profile", "init"}, 1,
       "brisel learning profile init is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, "{\"op\":\"x\"}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.stderr_text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(db()));
  }
}

TEST_F(BriselTest, HelpComesFromTheArgumentRecords) {
  auto r = run({"memory", "update", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  --old <OLD>        Old substring to match and replace\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--uri"), std::string::npos) << "the alias is hidden";
  r = run({"session", "search", "-h"});
  EXPECT_NE(r.out.find("  -l, --limit <LIMIT>              Maximum results [default: 10]\n"), std::string::npos)
      << r.out;
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("The Brisel engine: memory store, sessions and imports\n\nUsage: brisel [OPTIONS] <COMMAND>\n", 0), 0u)
      << r.out;
  for (const char* verb : {"\n  memory    ", "\n  import    ", "\n  session   ", "\n  identity  ", "\n  project   ",
                           "\n  learning  "})
    EXPECT_NE(r.out.find(verb), std::string::npos) << verb;
  EXPECT_TRUE(r.out.ends_with("\nOptions:\n"
                              "  -d, --db <DB>        Path to custom SQLite database file\n"
                              "      --vault <VAULT>  Path to custom Markdown vault directory\n"
                              "  -j, --json           Output structured JSON\n"
                              "  -h, --help           Print help\n"
                              "  -V, --version        Print version\n"))
      << r.out;
  for (const std::vector<std::string>& same : {std::vector<std::string>{"-h"}, {"help"}, {"--json", "-h"}}) {
    auto again = run(same);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, r.out);
  }
  r = run({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("brisel ", 0), 0u) << r.out;
  EXPECT_FALSE(std::filesystem::exists(db()));
}

// Where the store lives without --db: BRISEL_DB, else the Pi agent folder; --db wins.
TEST_F(BriselTest, StoreLocationFallsBackToTheEnvironment) {
  std::filesystem::create_directories(db().parent_path());
  const auto env_db = dir() / "env" / "from-env.db";
  auto r = run({"memory", "list", "--target", "user"}, {}, false, {{"BRISEL_DB", "  " + env_db.string() + " "}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(env_db));

  r = run({"memory", "list", "--target", "user"}, {}, true, {{"BRISEL_DB", env_db.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(db())) << "--db wins over BRISEL_DB";

  const auto agent = dir() / "agent";
  r = run({"memory", "list", "--target", "user"}, {}, false, {{"PI_CODING_AGENT_DIR", agent.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(agent / "brisel" / "brisel.db"));
  EXPECT_TRUE(std::filesystem::is_directory(agent / "brisel" / "vault"));

  // --vault alone opens the default database with that vault.
  r = run({"--vault", (dir() / "my-vault").string(), "memory", "list", "--target", "user"}, {}, false,
             {{"BRISEL_DB", env_db.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "my-vault"));

  // --db without --vault takes BRISEL_VAULT when it is set.
  r = run({"memory", "list", "--target", "user"}, {}, true, {{"BRISEL_VAULT", (dir() / "env-vault").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "env-vault"));
}

// A verb that only reads does not make a store where --db points at a missing folder: the
// path was most likely mistyped. A verb that writes makes the folders as it always has.
TEST_F(BriselTest, ReadingVerbsRefuseADbInAMissingFolder) {
  const auto folder = dir() / "typo" / "deeper";
  const auto missing = folder / "brisel.db";
  const std::vector<std::string> kReaders[] = {
      {"memory", "list", "--target", "user"},
      {"--json", "memory", "ground", "--task", "build", "--local-only"},
      {"session", "search", "ninja"},
  };
  for (const auto& args : kReaders) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::vector<std::string> with_db{"--db", missing.string()};
    with_db.insert(with_db.end(), args.begin(), args.end());
    auto r = run(with_db, {}, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening store at " + missing.string() + ": folder " + folder.string() + " does not exist\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir() / "typo"));
  }

  auto r = run({"--db", missing.string(), "memory", "remove", "--target", "global", "--text", "x"}, {}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No matching memory found in scope 'global'\n");
  EXPECT_TRUE(std::filesystem::exists(missing));
  r = run({"--db", missing.string(), "memory", "list", "--target", "user"}, {}, false);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(BriselTest, StoreThatCannotOpenIsReportedWithoutErrorPrefix) {
  base::testing::write_file(dir() / "blocker", "a file, not a folder");
  const auto bad = dir() / "blocker" / "brisel.db";
  auto r = run({"--db", bad.string(), "memory", "list", "--target", "user"}, {}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error opening store at " + bad.string() + ": ", 0), 0u) << r.err;

  r = run({"memory", "list", "--target", "user"}, {}, false, {{"BRISEL_DB", bad.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error opening default store: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace brisel::cli
