// brisel memory list|batch|apply-ops|replication-floor|update|remove, run as a child
// process on a real store file.
#include "engine/cli/tests/brisel_fixture.hpp"

#include <boost/json.hpp>

#include <thread>

namespace brisel::cli {
namespace {

namespace json = boost::json;
using testing::Outcome;

class MemoryVerbs : public testing::BriselTest {
 protected:
  // Two global memories about the build and one project memory; returns their ids.
  std::vector<int64_t> seed() {
    auto s = open_store();
    std::vector<int64_t> ids;
    ids.push_back(*s.remember_global("global", "build with cmake presets", {"build"}, "seed"));
    ids.push_back(*s.remember_global("global", "build runs two jobs at most", {"build"}, "seed"));
    ids.push_back(*s.remember_project("velinto", "the app is C++20", {}, "seed"));
    return ids;
  }
  std::vector<std::string> contents(std::string_view target = "memory") {
    auto r = run({"memory", "list", "--target", std::string(target)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    const json::value page = json::parse(r.out);
    for (const auto& m : page.at("memories").as_array())
      out.emplace_back(m.at("content").as_string());
    return out;
  }
  int64_t events() { return query_int("SELECT COUNT(*) FROM events"); }
};

TEST_F(MemoryVerbs, ListPagesByIdWithDefaults) {
  auto ids = seed();
  auto r = run({"memory", "list", "--target", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto page = json::parse(r.out);
  ASSERT_EQ(page.at("memories").as_array().size(), 2u);
  EXPECT_EQ(page.at("memories").at(0).at("uri"), "brisel://memory/global");
  EXPECT_EQ(page.at("memories").at(0).at("tags"), json::parse(R"(["build"])"));
  EXPECT_EQ(page.at("next_id"), ids[1]);

  r = run({"memory", "list", "--target", "brisel://project/velinto", "--after-id=-5", "--limit", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out).at("memories").at(0).at("content"), "the app is C++20");

  r = run({"memory", "list", "--target", "global", "--after-id", std::to_string(ids[1])});
  EXPECT_EQ(r.out, "{\"memories\":[],\"next_id\":null}\n");
}

TEST_F(MemoryVerbs, UpdateAndRemoveByIdOrText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "memory"; {ID0} is the first seeded id
    bool json;
    std::string out;
    std::vector<std::string> global_after;
  };
  const Case cases[] = {
      {"update by id", {"update", "--target", "global", "--id", "{ID0}", "--new", "use presets"}, true,
       "{\"replaced\":true,\"status\":\"ok\"}\n", {"use presets", "build runs two jobs at most"}},
      {"--id wins over --old", {"update", "--uri", "global", "--id", "{ID0}", "--old", "two jobs", "--new", "x y"}, false,
       "Memory updated in scope 'global'\n", {"x y", "build runs two jobs at most"}},
      {"update by unique text", {"update", "--target", "brisel://memory/global", "--old", "two jobs", "--new", "j2"},
       false, "Memory updated in scope 'brisel://memory/global'\n", {"build with cmake presets", "j2"}},
      {"remove by text, nothing matches", {"remove", "--target", "memory", "--text", "ninja"}, false,
       "No matching memory found in scope 'memory'\n", {"build with cmake presets", "build runs two jobs at most"}},
      {"remove by id", {"remove", "--target", "global", "--id", "{ID0}"}, true,
       "{\"removed\":true,\"status\":\"ok\"}\n", {"build runs two jobs at most"}},
      {"remove an id under another key", {"remove", "--target", "brisel://memory/other", "--id", "{ID0}"}, true,
       "{\"removed\":false,\"status\":\"not_found\"}\n", {"build with cmake presets", "build runs two jobs at most"}},
      {"replacing with the text of a sibling removes the row",
       {"update", "--target", "global", "--id", "{ID0}", "--new", "build runs two jobs at most"}, true,
       "{\"replaced\":true,\"status\":\"ok\"}\n", {"build runs two jobs at most"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db().parent_path());
    auto ids = seed();
    std::vector<std::string> args{"memory"};
    for (auto a : c.args) args.push_back(a == "{ID0}" ? std::to_string(ids[0]) : a);
    if (c.json) args.push_back("--json");
    const int64_t before = events();
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(contents(), c.global_after);
    const bool changed = c.global_after.size() != 2 || c.global_after[0] != "build with cmake presets" ||
                         c.global_after[1] != "build runs two jobs at most";
    EXPECT_EQ(events(), before + (changed ? 1 : 0)) << "each change is one memory event";
  }
}

TEST_F(MemoryVerbs, RefusedEditsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"update without --id or --old", {"update", "--target", "global", "--new", "x"},
       "Error: Arguments error: Provide --id or --old for memory update\n"},
      {"remove without --id or --text", {"remove", "--target", "global"},
       "Error: Arguments error: Provide --id or --text for memory remove\n"},
      {"ambiguous text", {"remove", "--target", "global", "--text", "build"},
       "Error: Store error: Ambiguous match: supply id or text identifying one memory\n"},
      {"blank replacement", {"update", "--target", "global", "--old", "presets", "--new", "  "},
       "Error: Store error: Replacement cannot be empty\n"},
      {"blank match", {"remove", "--target", "global", "--text", " "}, "Error: Store error: Match text cannot be empty\n"},
      {"id zero", {"remove", "--target", "global", "--id", "0"}, "Error: Store error: Memory ID must be positive\n"},
      {"not a memory URI by text", {"remove", "--target", "brisel://team/x", "--text", "a"},
       "Error: Store error: Expected a memory URI\n"},
      {"not a memory URI by id", {"remove", "--target", "brisel://team/x", "--id", "1"},
       "Error: Store error: expected an exact memory URI\n"},
      {"no scheme", {"remove", "--target", "notes", "--text", "a"},
       "Error: Store error: URI error: Invalid scheme: expected 'brisel://', found 'notes'\n"},
  };
  seed();
  const int64_t before = events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"memory"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(contents(), (std::vector<std::string>{"build with cmake presets", "build runs two jobs at most"}));
  EXPECT_EQ(events(), before);
}

TEST_F(MemoryVerbs, BatchAppliesAllOrNothing) {
  auto ids = seed();
  const std::string good = R"([{"op":"replace","target":"brisel://memory/global","id":)" + std::to_string(ids[0]) +
                           R"(,"content":"presets only"},{"op":"remove","uri":"brisel://project/velinto","id":)" +
                           std::to_string(ids[2]) + "}]";
  const std::string one_bad = R"([{"op":"remove","target":"brisel://memory/global","id":)" + std::to_string(ids[1]) +
                              R"(},{"op":"remove","target":"brisel://memory/global","id":999}])";
  base::testing::write_file(dir() / "bad.json", one_bad);
  const int64_t before = events();

  auto r = run({"memory", "batch", "--file", (dir() / "bad.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Store error: memory ID absent in exact scope\n");
  EXPECT_EQ(contents().size(), 2u) << "the first, valid operation was rolled back";

  r = run({"memory", "batch", "--file", "-"}, "not json");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Store error: Serialization error: ", 0), 0u) << r.err;

  r = run({"memory", "batch", "--file", "-"}, "[]");
  EXPECT_EQ(r.err, "Error: Store error: Not found: batch requires at least 1 operation\n");

  r = run({"memory", "batch", "--file", (dir() / "missing.json").string()});
  EXPECT_EQ(r.err.rfind("Error: Store error: Filesystem error: ", 0), 0u) << r.err;
  EXPECT_EQ(events(), before);

  r = run({"memory", "batch", "--file", "-"}, good);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"applied\":2,\"status\":\"ok\"}\n");
  EXPECT_EQ(contents(), (std::vector<std::string>{"presets only", "build runs two jobs at most"}));
  EXPECT_TRUE(contents("project").empty());
  EXPECT_EQ(events(), before + 2);
}

// A batch of exactly 64 MiB is read and applied; one byte more is refused unread.
TEST_F(MemoryVerbs, BatchSizeLimitIsExact) {
  auto ids = seed();
  const std::string op = R"([{"op":"remove","target":"brisel://memory/global","id":)" + std::to_string(ids[0]) + "}";
  std::string text = op + std::string((64u << 20) - op.size() - 1, ' ') + "]";
  ASSERT_EQ(text.size(), 64u << 20);
  base::testing::write_file(dir() / "over.json", text + " ");
  auto r = run({"memory", "batch", "--file", (dir() / "over.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Arguments error: memory batch exceeds 64MiB\n");
  EXPECT_EQ(contents().size(), 2u);

  base::testing::write_file(dir() / "exact.json", text);
  r = run({"memory", "batch", "--file", (dir() / "exact.json").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"applied\":1,\"status\":\"ok\"}\n");
}

TEST_F(MemoryVerbs, ApplyOpsReadsOnePlanFile) {
  auto ids = seed();
  auto s = open_store();
  auto st = s.db().prepare("SELECT updated_at FROM global_memories WHERE id = ?1");
  ASSERT_TRUE(st);
  (void)st->bind_all(ids[0]);
  ASSERT_TRUE(*st->step());
  const int64_t updated = st->column_int64(0);
  json::object plan{{"kind", "global"},
                    {"name", "global"},
                    {"originals", json::array{json::object{{"id", ids[0]},
                                                           {"content", "build with cmake presets"},
                                                           {"updated_at", updated},
                                                           {"topic", "global"}}}},
                    {"operations", json::array{json::object{{"op", "delete"}, {"ids", json::array{ids[0]}}}}}};
  base::testing::write_file(dir() / "plan.json", json::serialize(plan));
  base::testing::write_file(dir() / "big.json", std::string((8u << 20) + 1, ' '));

  auto r = run({"memory", "apply-ops", (dir() / "big.json").string()});
  EXPECT_EQ(r.err, "Error: Arguments error: consolidation plan exceeds 8MiB\n");
  r = run({"memory", "apply-ops", "-"}, json::serialize(plan));
  EXPECT_EQ(r.err.rfind("Error: Store error: Filesystem error: -: ", 0), 0u) << "'-' is a file name here: " << r.err;
  EXPECT_EQ(contents().size(), 2u);

  r = run({"memory", "apply-ops", (dir() / "plan.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"applied\":1,\"status\":\"ok\"}\n");
  EXPECT_EQ(contents(), std::vector<std::string>{"build runs two jobs at most"});
}

TEST_F(MemoryVerbs, ReplicationFloorSetsAndReadsBack) {
  seed();
  auto r = run({"memory", "replication-floor", "--scope", "team:kestrum"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"replication_floor\":" + std::to_string(query_int("SELECT MAX(id) FROM events")) +
                       ",\"scope\":\"team:kestrum\"}\n")
      << "a new scope starts at the highest event";

  r = run({"memory", "replication-floor", "--scope", "team:kestrum", "--cursor", "10"});
  EXPECT_EQ(r.out, "{\"replication_floor\":10,\"scope\":\"team:kestrum\"}\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case refused[] = {
      {{"--scope", "team:kestrum", "--cursor=-1"}, "Error: Store error: replication floor cannot be negative\n"},
      {{"--scope", "kestrum"}, "Error: Store error: scope must be kind:id\n"},
      {{"--scope", "personal:usr_a"}, "Error: Store error: memory replication requires an exact team scope\n"},
      {{"--scope", "team:Bad Id"}, "Error: Store error: invalid team identifier\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{"memory", "replication-floor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(query_int("SELECT replication_floor FROM memory_replication_scopes WHERE scope='team:kestrum'"), 10);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_replication_scopes"), 1);
}

// Many brisel processes editing one store at once: every edit lands, none is lost.
TEST_F(MemoryVerbs, ConcurrentWritersLoseNothing) {
  std::vector<int64_t> ids;
  {
    auto s = open_store();
    for (int i = 0; i < 24; ++i) ids.push_back(*s.remember_global("global", "fact number " + std::to_string(i), {}, "seed"));
  }
  const int64_t before = events();
  std::vector<std::thread> writers;
  std::vector<Outcome> runs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    writers.emplace_back([&, i] {
      runs[i] = i % 2 == 0 ? run({"memory", "update", "--target", "global", "--id", std::to_string(ids[i]), "--new",
                                     "edited fact " + std::to_string(i)})
                           : run({"memory", "remove", "--target", "global", "--id", std::to_string(ids[i])});
    });
  for (auto& w : writers) w.join();
  for (const auto& r : runs) EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expected;
  for (size_t i = 0; i < ids.size(); i += 2) expected.push_back("edited fact " + std::to_string(i));
  EXPECT_EQ(contents(), expected);
  EXPECT_EQ(events(), before + static_cast<int64_t>(ids.size()));
}

}  // namespace
}  // namespace brisel::cli
