#include "app/command/command_failure.hpp"
#include "app/terminal/terminal_host.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace velinto::terminal;
namespace fs = std::filesystem;

namespace {

const std::string kWorkspace = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// The host on an io_context that the test runs as its main thread.
struct HostFixture {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  std::optional<std::string> stored;
  int beeps = 0;
  std::unique_ptr<TerminalHost> host;

  explicit HostFixture(std::optional<std::string> saved = std::nullopt) : stored(std::move(saved)) {
    TerminalHostServices services;
    services.loadSurfaces = [this] { return stored; };
    services.saveSurfaces = [this](const std::string& s) { stored = s; };
    services.beep = [this] { ++beeps; };
    // The machine's own shell start-up files may take long; dash has none.
    services.loginShell = [] { return std::optional<std::string>("/bin/sh"); };
    host = std::make_unique<TerminalHost>(*main, services);
  }
  // Runs main-thread work until `condition` holds.
  template <typename F>
  bool runUntil(F condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return condition();
  }
};

}  // namespace

TEST(OutputTail, VisibleLinesOnly) {
  const struct {
    const char* name;
    std::string in;
    size_t lines;
    std::optional<std::string> want;
  } kCases[] = {
      {"colours and progress", "\x1b[32mok\x1b[0m\r\n10%\r50%\r100%\r\nlast line  \r\n\r\n\n", 6, "ok\n100%\nlast line"},
      {"only escapes", "\x1b[2J\x1b]0;title\x07\x1bM", 6, std::nullopt},
      {"zero lines", "a\nb\n", 0, ""},
      {"last n", "1\n2\n3\n4\n5\n6\n7\n8\n", 6, "3\n4\n5\n6\n7\n8"},
      {"carriage returns only", "\r\r\r\nx", 6, "x"},
      {"controls and tabs trimmed", "\t a\x07" "b \t\n", 6, "ab"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outputTail(c.in, c.lines), c.want);
  }
}

TEST(TerminalHost, CommandTabRunsReportsAndGoesAwayWhenItExits) {
  HostFixture f;
  int changes = 0;
  auto sub = f.host->onChanged([&] { ++changes; });
  auto id = f.host->launchTerminal(kWorkspace, fs::path("/tmp"), {}, {}, {},
                                   TerminalHost::Command{"/bin/sh", {"-c", "printf '\\033]7501;state=busy\\007'; read line; echo got $line"}});
  ASSERT_NE(f.host->surface(id), nullptr);
  EXPECT_EQ(f.host->surface(id)->title, "sh");
  EXPECT_EQ(f.host->surface(id)->cwd, "/tmp");
  EXPECT_EQ(f.host->ptyRootPids().size(), 1u);
  ASSERT_TRUE(f.runUntil([&] { return f.host->programStatuses().contains(id); }));
  EXPECT_EQ(f.host->programStatuses().at(id).state, "busy");
  auto ring = f.host->ring(id);
  EXPECT_TRUE(f.host->send("", id));
  EXPECT_TRUE(f.host->send("hello\r", id));
  ASSERT_TRUE(f.runUntil([&] { return f.host->surface(id) == nullptr; })) << "the exited tab is removed";
  EXPECT_NE(ring->snapshot().bytes.find("got hello"), std::string::npos);
  EXPECT_FALSE(f.host->programStatuses().contains(id));
  EXPECT_FALSE(f.host->send("x", id)) << "no child: refused without a beep";
  EXPECT_EQ(f.beeps, 0);
  EXPECT_FALSE(f.stored) << "terminal tabs are not persisted";
  EXPECT_GE(changes, 3);
}

TEST(TerminalHost, LoginShellTabAndTermination) {
  HostFixture f;
  auto id = f.host->launchTerminal(kWorkspace, std::nullopt, {}, {}, {}, std::nullopt);
  EXPECT_EQ(f.host->surface(id)->title, "Terminal");
  auto ring = f.host->ring(id);
  f.host->send("echo \"term=$TERM_PROGRAM velinto=$VELINTO_TERMINAL shell=$SHELL\"\r", id);
  ASSERT_TRUE(f.runUntil([&] {
    return ring->snapshot().bytes.find("term=Velinto velinto=1 shell=/bin/sh") != std::string::npos;
  }))
      << ring->snapshot().bytes;
  f.host->terminate(id);
  EXPECT_EQ(f.host->surface(id), nullptr);
  EXPECT_EQ(f.host->ring(id), nullptr);
  EXPECT_TRUE(f.host->ptyRootPids().empty());
  f.runUntil([] { return false; }, std::chrono::milliseconds(500));  // the late exit is ignored
  EXPECT_EQ(f.host->surface(id), nullptr);
}

TEST(TerminalHost, SpawnFailureRegistersNothing) {
  HostFixture f;
  EXPECT_THROW(f.host->launchTerminal(kWorkspace, std::nullopt, {}, {}, {}, TerminalHost::Command{"/no/such/tool", {}}),
               velinto::command::CommandFailure);
  EXPECT_TRUE(f.host->surfaces().empty());
}

TEST(TerminalHost, RestoreMovesAndPersistsNativeSurfaces) {
  base::testing::ScopedTempDir dir("terminal-host");
  base::testing::write_file(dir.path() / "s.jsonl", "{}\n");
  OwnedSurface present{"11111111-1111-4111-8111-111111111111", OwnedSurface::kLegacyNativeWorkspaceUUID, "Kept", 1.5,
                       {}, "/w", {}, {}, "sess-1", (dir.path() / "s.jsonl").string(), {}, PtyProgramResume{{"pi"}, {}}};
  OwnedSurface missing{"22222222-2222-4222-8222-222222222222", "A", "Gone", 2, {}, {}, {}, {}, "sess-2",
                       (dir.path() / "deleted.jsonl").string(), {}, {}};
  HostFixture f(encodeSurfaces({present, missing}));
  ASSERT_EQ(f.host->surfaces().size(), 2u);
  EXPECT_EQ(f.host->surfaces()[0].workspaceId, OwnedSurface::kNativeWorkspaceUUID) << "legacy workspace migrated";
  EXPECT_EQ(f.host->restoreErrors().at(missing.id),
            "Required session journal is unavailable: " + (dir.path() / "deleted.jsonl").string());
  EXPECT_EQ(f.host->surfaces()[0].resumeCommand, present.resumeCommand);

  EXPECT_FALSE(f.host->moveSurface(missing.id, "A", "A"));
  EXPECT_FALSE(f.host->moveSurface(missing.id, "wrong", "B"));
  EXPECT_TRUE(f.host->moveSurface(missing.id, "A", "B"));
  EXPECT_TRUE(f.host->moveSurface(missing.id, "B", "C"));
  EXPECT_EQ(f.host->surfaces().back().id, missing.id);
  EXPECT_EQ(f.host->surfaces().back().workspaceId, "C");
  EXPECT_EQ(f.host->runtimeWorkspace(missing.id), "A");
  auto saved = decodeSurfaces(*f.stored);
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].workspaceId, OwnedSurface::kNativeWorkspaceUUID);
  EXPECT_EQ(saved[1].originalWorkspaceId, "A");

  auto before = *f.stored;
  f.stored = "untouched";
  f.host->reopen(present);  // already there: no change, no write
  EXPECT_EQ(*f.stored, "untouched");
  EXPECT_EQ(f.host->surface(std::nullopt), nullptr);
  EXPECT_EQ(f.host->runtimeWorkspace(std::nullopt), std::nullopt);
}

TEST(TerminalHost, UndecodableSavedSurfaces) {
  for (std::string bad : {"{}", "[{\"id\":\"x\",\"workspaceId\":\"w\",\"startedAt\":1}]", "not json"}) {
    SCOPED_TRACE(bad);
    HostFixture f(bad);
    EXPECT_TRUE(f.host->surfaces().empty());
    ASSERT_TRUE(f.host->surfaceRestoreError());
    EXPECT_TRUE(f.host->surfaceRestoreError()->starts_with("Could not decode saved surfaces: "));
    EXPECT_EQ(f.stored, bad) << "the stored data is left in place";
  }
}
