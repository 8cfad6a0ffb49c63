// The memory tools running the real brisel on a real store, through a recording wrapper
// that logs each command line.
#include <pwd.h>
#include <unistd.h>

#include "engine/store/store.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file;

class NativeToolsMemory : public ToolsTest {
 protected:
  NativeToolsMemory() {
    context_.agentDir = (home_ / ".pi/agent").string();
    fs::create_directories(home_ / ".pi/agent/brisel");
    EXPECT_EQ(std::system(("git -C " + workspace_.string() + " init -q").c_str()), 0);
  }
  brisel::store::BriselStore store() {
    auto s = brisel::store::BriselStore::open(home_ / ".pi/agent/brisel/brisel.db");
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
  }
  // The argument lists brisel was run with since the last call, one per run.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out(1);
    std::stringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    fs::remove(log_);
    return out;
  }
  std::vector<std::string> projectContents() {
    auto s = store();
    auto rows = s.get_project_memories("ws");
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& m : rows.value()) out.push_back(m.content);
    return out;
  }
  fs::path log_ = root_.path() / "brisel.log";
  base::testing::ScopedEnv logEnv_{"FAKE_BRISEL_LOG", log_.string()};
  std::string user_ = ::getpwuid(::getuid())->pw_name;
};

TEST_F(NativeToolsMemory, AddAndSearchThroughTheEngine) {
  using Args = std::vector<std::string>;
  const struct {
    const char* name;
    std::string args;
    Args want;
  } kAdds[] = {
      {"default tag, project scope", R"({"content":"alpha presets"})",
       {"remember", "brisel://project/ws", "alpha presets", "--tag", "insight", "--json"}},
      {"empty tag, user scope", R"({"content":"alpha tabs","category":"","target":" User "})",
       {"remember", "brisel://user/" + user_, "alpha tabs", "--tag", "", "--json"}},
      {"global scope", R"({"content":"alpha jobs","target":"global"})",
       {"remember", "brisel://memory/global", "alpha jobs", "--tag", "insight", "--json"}},
  };
  for (const auto& c : kAdds) {
    SCOPED_TRACE(c.name);
    const std::string out = run("memory_add", c.args);
    EXPECT_NE(out.find("\"status\":\"ok\""), std::string::npos) << out;
    EXPECT_EQ(calls(), std::vector<Args>{c.want});
  }
  const struct {
    const char* name;
    std::string args;
    Args want;
    std::size_t found;
  } kSearches[] = {
      {"limit clamped up", R"({"query":"alpha","limit":0})", {"recall", "--query", "alpha", "--limit", "1", "--json"}, 1},
      {"limit clamped down", R"({"query":"alpha","limit":100})", {"recall", "--query", "alpha", "--limit", "50", "--json"}, 3},
      {"limit as a string", R"({"query":"alpha","limit":"5"})", {"recall", "--query", "alpha", "--limit", "10", "--json"}, 3},
  };
  for (const auto& c : kSearches) {
    SCOPED_TRACE(c.name);
    kc::Json found = parsed(run("memory_search", c.args));
    EXPECT_EQ(found.items.size(), c.found);
    EXPECT_EQ(calls(), std::vector<Args>{c.want});
  }
  EXPECT_EQ(run("memory_search", R"({"query":""})"), "error: memory_search requires query.");
  EXPECT_EQ(run("memory_add", R"({"content":5})"), "error: memory_add requires content.");
}

TEST_F(NativeToolsMemory, ReplaceAndRemoveOnARealStore) {
  std::int64_t cmake, two, cxx;
  {
    auto s = store();
    cmake = *s.remember_project("ws", "build with cmake presets", {}, "seed");
    two = *s.remember_project("ws", "build runs two jobs", {}, "seed");
    cxx = *s.remember_project("ws", "the app is C++20", {}, "seed");
  }
  (void)cmake;
  // By old text in the project scope (id 0 is no id).
  std::string out = run("memory_replace", R"({"id":0,"old_text":"cmake presets","new_text":"  cmake --preset ci  "})");
  EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
  calls();
  // By id with no target: looked up in the project scope, changed by its stored content.
  out = run("memory_replace", "{\"id\":" + std::to_string(cxx) + ",\"content\":\"the app is C++20 on Qt 6\"}");
  EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
  const auto lookedUp = calls();
  ASSERT_EQ(lookedUp.size(), 2u);
  EXPECT_EQ(lookedUp[0], (std::vector<std::string>{"memory", "list", "--target", "brisel://project/ws", "--limit", "1000", "--json"}));
  EXPECT_EQ(lookedUp[1], (std::vector<std::string>{"memory", "update", "--target", "brisel://project/ws", "--old",
                                                   "the app is C++20", "--new", "the app is C++20 on Qt 6", "--json"}));
  // Remove by text; "old_text" comes before "query" even when empty.
  out = run("memory_remove", R"({"text":"build runs two jobs"})");
  EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
  EXPECT_EQ(run("memory_remove", R"({"old_text":"","query":"x"})"), "error: memory_remove requires old_text, query, or id.");
  std::vector<std::string> contents = projectContents();
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"cmake --preset ci", "the app is C++20 on Qt 6"}));
  (void)two;

  const struct {
    const char* name;
    std::string tool, args, want;
  } kErrors[] = {
      {"blank new_text wins over content", "memory_replace", R"({"new_text":"  ","content":"x","id":1})",
       "error: memory_replace requires non-empty new_text (or content)."},
      {"neither id nor old text", "memory_replace", R"({"new_text":"x"})", "error: memory_replace requires old_text or id."},
      {"unknown id", "memory_remove", R"({"id":999})", "error: Memory entry with id 999 was not found."},
  };
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.tool, c.args), c.want);
  }
  calls();
  // With id and target, the update goes by id and ignores old_text.
  out = run("memory_replace", "{\"id\":" + std::to_string(cxx) + ",\"target\":\"project\",\"old_text\":\"zzz\",\"new_text\":\"n\"}");
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"memory", "update", "--target", "brisel://project/ws", "--id",
                                                              std::to_string(cxx), "--new", "n", "--json"}}));
}

}  // namespace
}  // namespace velinto::native::testing

namespace velinto::native::testing {
namespace {

TEST_F(NativeToolsMemory, TaskHandoffOnTheRealEngine) {
  EXPECT_EQ(run("task_handoff", R"({"action":"read"})"), "error: task_handoff requires an active session.");
  context_.sessionId = "s1";
  kc::Json recorded = parsed(run("task_handoff", R"({"action":"record","task":"ship-it","topic":"build","decision":"use presets"})"));
  EXPECT_EQ(recorded.find("task")->text, "ship-it");
  calls();
  // The session is now bound to the task: a plain read finds the decision.
  kc::Json read = parsed(run("task_handoff", R"({"action":"read"})"));
  ASSERT_EQ(read.find("decisions")->items.size(), 1u);
  EXPECT_EQ(read.find("decisions")->items[0].find("decision")->text, "use presets");
  const auto lines = calls();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"--db", (home_ / ".pi/agent/brisel/brisel.db").string(), "--json", "handoff", "--cwd",
                                                 workspace_.string(), "--session", "s1", "--request-json", "-"}));
}

}  // namespace
}  // namespace velinto::native::testing
