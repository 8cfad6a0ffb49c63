// The real Pi agent in a terminal tab, against the scripted model endpoint: the tab's
// grid (our own interpreter) shows its interface, a typed prompt is answered, and the
// answer is drawn on the grid.
#include "app/terminal/terminal_host.hpp"
#include "app/terminal/terminal_renderer.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"
#include "app/native/session_index.hpp"
#include "app/terminal/tests/pi_wrapper.hpp"
#include "testing/peers/peers.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>


using namespace velinto::terminal;
namespace fs = std::filesystem;

TEST(PiTab, TypedPromptIsAnsweredOnTheGrid) {
  auto endpoint = testbed::peers::ScriptedEndpoint::start();
  ASSERT_TRUE(endpoint) << testbed::peers::install_hint();
  testbed::peers::ScratchDir scratch("pi-tab");
  auto setup = testbed::peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  // The tab starts "pi" with the host's own arguments; the wrapper runs the real one.
  const fs::path wrapper = velinto::terminal::testing::writePiWrapper(*setup, scratch.path() / "run-pi");

  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  TerminalHostServices services;
  services.locatePi = [&] { return wrapper; };
  TerminalHost host(*main, services);
  auto runUntil = [&](auto condition, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return condition();
  };

  const std::string id = host.launchPi("WS", setup->workdir, setup->config_dir.string(), {}, {});
  host.resize(id, 30, 100);
  TerminalRenderer renderer(host.ring(id));
  renderer.resize(30, 100);
  auto screen = [&] {
    renderer.pump();
    return renderer.text();
  };
  ASSERT_TRUE(runUntil([&] { return screen().find("fake-model") != std::string::npos; }, std::chrono::seconds(60)))
      << screen();

  ASSERT_TRUE(host.send("say hi", id));
  runUntil([] { return false; }, std::chrono::seconds(1));
  ASSERT_TRUE(host.send("\r", id));
  EXPECT_TRUE(runUntil([&] { return screen().find("Hi from the fake model.") != std::string::npos; }, std::chrono::seconds(60)))
      << screen();
  // The agent redraws its interface in place: full-width rules must not push lines down,
  // or the prompt shows twice and the spinner stays behind.
  EXPECT_TRUE(runUntil([&] { return screen().find("Working") == std::string::npos; }, std::chrono::seconds(10))) << screen();
  const std::string text = screen();
  EXPECT_NE(text.find("say hi"), std::string::npos) << "the prompt stays visible";
  EXPECT_EQ(text.find("say hi"), text.rfind("say hi")) << text;
  EXPECT_FALSE((*endpoint)->log_lines().empty());
  host.terminate(id);
}

// A Pi session written earlier is resumed in a tab: its conversation is on the grid, a new
// prompt continues the same journal, and the tab is persisted with its session.
TEST(PiTab, ResumesASessionJournal) {
  testbed::peers::ScratchDir scratch("pi-resume");
  auto journal = testbed::peers::generate_pi_journal(scratch.path() / "earlier", {"first question"});
  ASSERT_TRUE(journal) << journal.error().message;
  auto indexed = velinto::native::NativeSessionStore::index(*journal);
  ASSERT_FALSE(indexed.sessionId.empty());
  auto endpoint = testbed::peers::ScriptedEndpoint::start();
  ASSERT_TRUE(endpoint);
  auto setup = testbed::peers::pi(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup) << setup.error().message;
  const fs::path wrapper = velinto::terminal::testing::writePiWrapper(*setup, scratch.path() / "run-pi");

  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  std::optional<std::string> stored;
  TerminalHostServices services;
  services.locatePi = [&] { return wrapper; };
  services.loadSurfaces = [&] { return stored; };
  services.saveSurfaces = [&](const std::string& s) { stored = s; };
  TerminalHost host(*main, services);
  auto runUntil = [&](auto condition, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    return condition();
  };

  const TerminalHost::SessionJournal session{*journal, indexed.sessionId, indexed.cwd};
  const std::string id = host.launchPiSession(session, "Earlier", "WS", setup->config_dir.string(), {}, {});
  ASSERT_NE(host.surface(id), nullptr);
  EXPECT_EQ(host.surface(id)->nativeSessionId, indexed.sessionId);
  EXPECT_EQ(host.surface(id)->nativeSessionFile, journal->string());
  EXPECT_EQ(host.surface(id)->cwd, indexed.cwd);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(indexed.sessionId), std::string::npos) << "the tab is persisted";

  host.resize(id, 30, 100);
  TerminalRenderer renderer(host.ring(id));
  renderer.resize(30, 100);
  auto screen = [&] {
    renderer.pump();
    return renderer.text();
  };
  ASSERT_TRUE(runUntil([&] { return screen().find("first question") != std::string::npos; }, std::chrono::seconds(60)))
      << screen();
  // Lines of the journal (Pi appends while we look, so no index is taken meanwhile).
  auto lines = [&] {
    std::ifstream in(*journal);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const auto before = lines();
  ASSERT_TRUE(host.send("second question", id));
  runUntil([] { return false; }, std::chrono::seconds(1));
  ASSERT_TRUE(host.send("\r", id));
  EXPECT_TRUE(runUntil([&] { return lines() >= before + 2; }, std::chrono::seconds(60)))
      << "the new turn goes into the same journal";
  host.terminate(id);

  // An imported session is only registered: no process, persisted.
  const std::string imported = host.registerImportedNativeSession({*journal, indexed.sessionId, ""}, "Imported", "WS", {}, {}, {});
  EXPECT_FALSE(host.hasChild(imported));
  ASSERT_NE(host.surface(imported), nullptr);
  EXPECT_EQ(host.surface(imported)->cwd, std::string(std::getenv("HOME")));
  EXPECT_NE(stored->find(imported), std::string::npos);
}
