// Work lanes and the native work guidance read from real session journals (work entries appended by the native work
// tools, folded back by the native core), on a main executor the test runs.
#include "app/control/native_work_guidance.hpp"
#include "app/control/work_lanes.hpp"
#include "app/native/session_index.hpp"
#include "app/native/tools/work_tools.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velinto::control::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Lane = WorkLanes::Lane;
using Counts = WorkLanes::Counts;

TEST(WorkLanes, LaneTextsAndTitles) {
  EXPECT_EQ(WorkLanes::counts(std::vector<std::string>{"todo", "in_progress", "test", "done", "done", "Done", "rejected"}),
            (Counts{1, 1, 1, 2}));
  std::vector<json::object> todos{json::object{{"lane", "in_progress"}}, json::object{}, json::object{{"lane", 3}},
                                  json::object{{"lane", "blocked"}}};
  EXPECT_EQ(WorkLanes::counts(todos), (Counts{2, 1, 0, 0}));  // no lane or a non-text lane: to do
  EXPECT_EQ(WorkLanes::laneFromInt(2), Lane::test);
  EXPECT_EQ(WorkLanes::laneFromInt(4), std::nullopt);

  const struct {
    std::optional<std::string> in, out;
  } kTitles[] = {
      {"  Fix   the\tparser\n", "Fix the parser"},
      {"\"`quoted`'\"", "quoted"},
      {" '' ", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string(79, 'a') + " b", std::string(79, 'a')},  // cut at 80, trailing blank trimmed
      {std::string(80, 'x'), std::string(80, 'x')},
  };
  for (const auto& t : kTitles) EXPECT_EQ(cleanSessionTitle(t.in), t.out) << t.in.value_or("<none>");
}

class WorkLanesJournals : public ::testing::Test {
 protected:
  // A journal with a header and, when given, a session_info entry naming the session.
  fs::path journal(const std::string& name, const std::optional<std::string>& sessionName) {
    const fs::path file = dir_.path() / (name + ".jsonl");
    std::string text = R"({"type":"session","version":3,"id":")" + name +
                       R"(","timestamp":"2026-01-02T03:04:05.678Z","cwd":"/w"})" "\n";
    if (sessionName)
      text += R"({"type":"session_info","id":"i1","parentId":null,"timestamp":"2026-01-02T03:04:06.000Z","name":")" +
              *sessionName + "\"}\n";
    base::testing::write_file(file, text);
    return file;
  }
  void work(const fs::path& file, const std::string& tool, const std::string& args) {
    kc::Json arguments;
    std::string error;
    ASSERT_TRUE(kc::parse_json(args, arguments, error)) << error;
    auto session = native::NativeSessionStore::index(file);
    native::NativeSessionRuntime::executeWorkTool(tool, arguments, session, now_++, "agent");
  }
  void refresh(std::map<std::string, std::vector<WorkLanes::Source>> sources) {
    bool done = false;
    lanes_.refresh(std::move(sources), [&] { done = true; });
    io_.restart();  // the last run may have left the context stopped
    auto guard = boost::asio::make_work_guard(io_);
    while (!done) io_.run_one();
  }

  base::testing::ScopedTempDir dir_{"work-lanes"};
  boost::asio::io_context io_;
  std::unique_ptr<base::Executor> main_ = base::make_io_context_executor(io_);
  WorkLanes lanes_{*main_};
  std::int64_t now_ = 1797000000000;
};

TEST_F(WorkLanesJournals, CountsTitlesAndChangeTokens) {
  const fs::path a = journal("a", "  Fix the parser ");
  work(a, "create_goal", R"({"objective":"ship the lanes"})");
  work(a, "todo_update", R"({"action":"add","item_id":"t1","title":"one"})");
  work(a, "todo_update", R"({"action":"add","item_id":"t2","title":"two","lane":"in_progress"})");
  const fs::path b = journal("b", std::nullopt);
  work(b, "create_goal", R"({"objective":"  review the docs "})");
  work(b, "todo_update", R"({"action":"add","item_id":"t3","title":"three","lane":"test"})");
  int announced = 0;
  auto sub = lanes_.onChanged([&] { ++announced; });

  // W1: a journal and ready-made counts; W2: a journal named by its goal and one that is
  // missing (it adds nothing and names no tab).
  auto sources = [&] {
    return std::map<std::string, std::vector<WorkLanes::Source>>{
        {"W1", {WorkLanes::journal("S-A", a), Counts{0, 0, 0, 4}}},
        {"W2", {WorkLanes::journal("S-B", b), WorkLanes::journal("S-C", dir_.path() / "gone.jsonl")}},
    };
  };
  refresh(sources());
  EXPECT_EQ(lanes_.byWorkspace(), (std::map<std::string, Counts>{{"W1", {1, 1, 0, 4}}, {"W2", {0, 0, 1, 0}}}));
  EXPECT_EQ(lanes_.journalTitles(), (std::map<std::string, std::string>{{"S-A", "Fix the parser"}, {"S-B", "review the docs"}}));
  EXPECT_TRUE(lanes_.changes().empty());  // first sight: counts, no change
  EXPECT_EQ(announced, 1);
  refresh(sources());
  EXPECT_EQ(announced, 1);  // nothing changed, nothing announced

  // Both workspaces change in one refresh: consecutive tokens, only the changed lanes.
  work(a, "todo_update", R"({"action":"move","item_id":"t1","lane":"test"})");
  work(b, "todo_update", R"({"action":"add","item_id":"t4","title":"four"})");
  refresh(sources());
  EXPECT_EQ(lanes_.byWorkspace().at("W1"), (Counts{0, 1, 1, 4}));
  EXPECT_EQ(lanes_.changes().at("W1"), (WorkLanes::Change{{Lane::todo, Lane::test}, 1}));
  EXPECT_EQ(lanes_.changes().at("W2"), (WorkLanes::Change{{Lane::todo}, 2}));

  // An unchanged size and time: the journal is not read again, even when its text moved.
  struct stat before {};
  ::stat(b.c_str(), &before);
  std::string text = base::testing::read_file(b);
  const auto at = text.find("\"four\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "\"FOUR\"");
  base::testing::write_file(b, text);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  ::truncate(b.c_str(), before.st_size);
  refresh(sources());
  EXPECT_EQ(lanes_.byWorkspace().at("W2"), (Counts{1, 0, 1, 0}));
  EXPECT_EQ(lanes_.changes().at("W2").token, 2);

  // A workspace without sources leaves the counts; its change entry stays.
  refresh({{"W1", {WorkLanes::journal("S-A", a)}}});
  EXPECT_EQ(lanes_.byWorkspace().size(), 1u);
  EXPECT_EQ(lanes_.changes().size(), 2u);
  EXPECT_EQ(lanes_.journalTitles(), (std::map<std::string, std::string>{{"S-A", "Fix the parser"}}));
}

// The guidance follows the journal's work, and the supervisor block the session's role.
TEST_F(WorkLanesJournals, NativeWorkGuidanceAndTheSupervisorRole) {
  const std::string agent = (dir_.path() / "agent").string();
  fs::create_directories(dir_.path() / "agent/state");
  base::testing::write_file(dir_.path() / "agent/state/pi-sessions.json", R"({"version":1,"sessions":{
    "boss":{"slug":"calm-otter","role":"Supervisor "},
    "lead":{"slug":"brisk-fox","role":"supervising"},
    "dev":{"slug":"quiet-elk","role":"coder"},
    "anon":{"slug":"pale-owl"},
    "noslug":{"role":"supervisor"}},
    "backends":{"codex:1":{"thread_id":"boss"}}})");
  const struct {
    const char* session;
    bool supervisor;
  } kRoles[] = {{"boss", true}, {"lead", true}, {"codex:1", true}, {"dev", false}, {"anon", false}, {"noslug", false},
                {"", false}, {"unknown", false}};
  for (const auto& r : kRoles) EXPECT_EQ(SupervisorRole::isSupervisor(std::string(r.session), agent), r.supervisor) << r.session;
  EXPECT_FALSE(SupervisorRole::isSupervisor(std::nullopt, agent));

  namespace G = NativeWorkGuidance;
  const fs::path fresh = journal("fresh", std::nullopt);
  EXPECT_EQ(G::text(fresh, "dev", agent, true), G::kReminder);
  EXPECT_EQ(G::text(dir_.path() / "missing.jsonl", "dev", agent, true), G::kReminder);
  const fs::path tracked = journal("tracked", std::nullopt);
  work(tracked, "todo_update", R"({"action":"add","item_id":"t1","title":"one"})");
  EXPECT_EQ(G::text(tracked, "dev", agent, true), G::kWorkPractice);
  EXPECT_EQ(G::text(tracked, "boss", agent, true), std::string(G::kWorkPractice) + G::kSupervisor);
  EXPECT_EQ(G::text(fresh, "boss", agent, false), G::kReminder);  // no sub-agents: no supervisor block
  EXPECT_EQ(G::text(fresh, std::string(), agent, true), G::kReminder);
  EXPECT_EQ(std::string(G::kWorkPractice).find('\n'), std::string("<work_practice>").size());
  EXPECT_EQ(std::string(G::kSupervisor).rfind("\n\n<velinto_supervisor>\n", 0), 0u);
}

}  // namespace
}  // namespace velinto::control::testing
