// Ledger navigation: thread ids that could leave the work folder are refused; a work ledger
// written by the real velinto-rt is found and followed (a change reloads within about a
// second); opening a ledger file gives the exact notices for refusals, a retired navigation
// and a file that left, and opens diffs and files through the codebase.
#include "app/workspace/chrome/ledger_navigation.hpp"
#include "base/asio_executor.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <set>

namespace velinto::workspace::chrome {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WorkLedger, UnsafeThreadIdsAreRefused) {
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../../etc/passwd", std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(isSafeThreadId(id));
    EXPECT_FALSE(workLedgerForKey(id, "/tmp"));
  }
  EXPECT_TRUE(isSafeThreadId("019a-thread.1"));
}

// Runs the executor's work for `d`, or until `done` holds; run_for alone returns at once
// while nothing is queued.
void runUntil(boost::asio::io_context& io, std::chrono::milliseconds d, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end && !done()) {
    io.restart();
    io.run_for(5ms);
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<std::string> N(const char* text) { return std::string(text); }

struct Runtime {
  base::testing::ScopedTempDir dir{"ledger-rt"};
  fs::path agent;
  Runtime() : agent(dir / "agent") { ::setenv("PI_CODING_AGENT_DIR", agent.c_str(), 1); }
  std::string rt(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(VELINTO_BIN_DIR) + "/velinto-rt"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::process::run({.argv = argv}, std::chrono::seconds(30));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->out + r->err : "did not run");
    return r ? r->out : "";
  }
};

TEST(WorkLedger, FollowsTheLedgerTheRealRuntimeWrites) {
  Runtime rt;
  rt.rt({"thread", "resolve", "--harness", "claude", "--session", "s1", "--ensure", "--cwd", "/tmp"});
  EXPECT_FALSE(workLedgerForKey("s1", rt.agent.string()));  // no work yet
  rt.rt({"work", "apply", "s1", "create_goal", R"({"objective":"ship"})"});
  auto ledger = workLedgerForKey("s1", rt.agent.string());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->file.filename(), "s1.jsonl");

  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  int reloads = 0;
  const std::string agentDir = rt.agent.string();
  ExternalBoardFollower follower(
      *main, [agentDir]() -> std::optional<fs::path> {
        auto found = workLedgerForKey("s1", agentDir);
        return found ? std::optional(found->file) : std::nullopt;
      },
      [&] { ++reloads; });
  auto runFor = [&](std::chrono::milliseconds d) { runUntil(io, d, [] { return false; }); };
  runFor(1500ms);
  EXPECT_EQ(reloads, 1);  // the first look at an existing ledger
  runFor(1200ms);
  EXPECT_EQ(reloads, 1);  // unchanged
  rt.rt({"work", "apply", "s1", "todo_update", R"({"action":"add","title":"write tests"})"});
  const auto changed = std::chrono::steady_clock::now();
  runUntil(io, 3s, [&] { return reloads > 1; });
  EXPECT_EQ(reloads, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 1500ms);
}

// The codebase browser as file opening sees it, over a real folder.
struct FolderCodebase : LedgerCodebase {
  base::Executor& main;
  std::optional<fs::path> shown;
  std::set<std::string> pending;
  bool diffLoads = true;
  std::optional<std::string> error;
  std::vector<std::string> opened;
  int loads = 0;
  std::function<void()> duringLoad;
  explicit FolderCodebase(base::Executor& m) : main(m) {}
  std::optional<fs::path> root() const override { return shown; }
  void load(const base::Uuid&, const std::string& cwd, std::function<void()> done) override {
    ++loads;
    if (duringLoad) duringLoad();
    main.post([this, cwd, done] {
      shown = cwd;
      done();
    });
  }
  bool hasPendingChange(const std::string& path) const override { return pending.contains(path); }
  void loadDiff(const std::string&, std::function<void(bool)> done) override {
    main.post([this, done] { done(diffLoads); });
  }
  bool openFile(const std::string& path, OpenedProjectFile file) override {
    opened.push_back(path + "=" + file.readAll());
    return true;
  }
  std::optional<std::string> editorError() const override { return error; }
};

struct OpenerFixture {
  base::testing::ScopedTempDir dir{"ledger-open"};
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  FolderCodebase codebase{*main};
  LedgerNavigationGeneration generation;
  std::vector<std::optional<std::string>> notices;
  std::vector<LedgerPane> panes;
  LedgerFileOpener opener{*main, generation, codebase,
                          [this](const std::optional<std::string>& n) { notices.push_back(n); },
                          [this](LedgerPane p) { panes.push_back(p); }};
  LedgerFileContext context;
  int epoch = 1;
  OpenerFixture() {
    fs::create_directories(dir / "agent");
    fs::create_directories(dir / "project" / "src");
    fs::create_directories(dir / "other");
    base::testing::write_file(dir / "project" / "src" / "a.cpp", "A\n");
    base::testing::write_file(dir / "other" / "x.txt", "X\n");
    fs::create_symlink(dir / "other", dir / "project" / "link");
    context.activeAgentDir = (dir / "agent").string();
    context.projectKey = ProjectKey{fs::canonical(dir / "agent").string(), fs::canonical(dir / "project").string()};
    context.workspace = base::Uuid::v4();
    context.profileEpoch = [this] { return epoch; };
  }
  // Runs until the navigation reported (a notice), then a little longer for stragglers.
  std::optional<std::string> settle() {
    const auto before = notices.size();
    runUntil(io, 5s, [&] { return notices.size() > before; });
    runUntil(io, 50ms, [] { return false; });
    return notices.size() > before ? notices.back() : N("(none)");
  }
};

TEST(LedgerFileOpening, RefusalsAndTheirNotices) {
  OpenerFixture f;
  f.opener.open("../x", f.context);
  EXPECT_EQ(f.notices.back(), std::optional<std::string>("File unavailable: invalid relative path."));
  auto other = f.context;
  other.activeAgentDir = (f.dir / "project").string();  // another profile's folder
  f.opener.open("src/a.cpp", other);
  EXPECT_EQ(f.notices.back(), N("File unavailable: no verified project directory for this session."));
  other.projectKey.reset();
  f.opener.open("src/a.cpp", other);
  EXPECT_EQ(f.notices.back(), N("File unavailable: no verified project directory for this session."));
  EXPECT_EQ(f.generation.value(), 0);  // refusals do not retire anything

  f.opener.open("link/x.txt", f.context);
  EXPECT_EQ(f.settle(), N("File unavailable: link/x.txt resolves outside the project root."));
  f.opener.open("src/gone.cpp", f.context);
  EXPECT_EQ(f.settle(), N("File unavailable: src/gone.cpp was deleted or moved."));
  EXPECT_EQ(f.codebase.loads, 1);  // the folder was loaded once, then already shown
}

TEST(LedgerFileOpening, OpensFilesAndDiffs) {
  OpenerFixture f;
  f.opener.open("src/a.cpp", f.context);
  EXPECT_EQ(f.settle(), std::nullopt);
  EXPECT_EQ(f.panes, std::vector<LedgerPane>{LedgerPane::editor});
  EXPECT_EQ(f.codebase.opened, std::vector<std::string>{"src/a.cpp=A\n"});

  f.codebase.pending = {"src/removed.cpp"};  // deleted in the working copy, still a change
  f.opener.open("src/removed.cpp", f.context);
  EXPECT_EQ(f.settle(), std::nullopt);
  EXPECT_EQ(f.panes.back(), LedgerPane::diff);
  f.codebase.diffLoads = false;
  f.opener.open("src/removed.cpp", f.context);
  EXPECT_EQ(f.settle(), N("File unavailable: src/removed.cpp"));
}

TEST(LedgerFileOpening, ANewerNavigationRetiresTheOlder) {
  OpenerFixture f;
  // While the folder loads for the first navigation, a second one is accepted.
  f.codebase.duringLoad = [&] {
    f.codebase.duringLoad = nullptr;
    f.generation.raise();
  };
  f.opener.open("src/a.cpp", f.context);
  EXPECT_EQ(f.settle(), N("File unavailable: active workspace directory changed."));
  EXPECT_TRUE(f.codebase.opened.empty());

  // A profile epoch change while preparing does the same.
  f.codebase.shown.reset();
  f.codebase.duringLoad = [&] { ++f.epoch; };
  f.opener.open("src/a.cpp", f.context);
  EXPECT_EQ(f.settle(), N("File unavailable: active workspace directory changed."));
}

}  // namespace
}  // namespace velinto::workspace::chrome
