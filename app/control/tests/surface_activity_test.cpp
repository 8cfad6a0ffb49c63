// SurfaceActivity: one state per tab from the app's turns, external sessions, background
// turns, the status a real terminal child reported, and zuzi's listing.
#include "app/control/surface_activity.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using velinto::control::SurfaceActivity;
using State = SurfaceActivity::State;

namespace {

// A real terminal host with one tab whose child reports `status` through the status escape.
struct Host {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  velinto::terminal::TerminalHost host{*main, {}};
  std::string tab;
  explicit Host(const std::string& status) {
    tab = host.launchTerminal("WS", std::nullopt, {}, {}, {},
                              velinto::terminal::TerminalHost::Command{
                                  "/bin/sh", {"-c", "printf '\\033]7501;state=" + status + "\\007'; sleep 30"}});
    auto guard = boost::asio::make_work_guard(io);  // run_for keeps waiting for the child's output
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!host.programStatuses().contains(tab) && std::chrono::steady_clock::now() < end)
      io.run_for(std::chrono::milliseconds(20));
  }
  ~Host() { host.terminate(tab); }
};

}  // namespace

TEST(SurfaceActivity, ProgramStatusesOfARealTerminal) {
  const struct {
    const char* status;
    State state;
  } kCases[] = {{"RUNNING", State::working}, {"busy", State::working},  {"Prompt", State::waiting},
                {"failed", State::error},    {"complete", State::done}, {"sleeping", State::idle}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    Host h(c.status);
    ASSERT_TRUE(h.host.programStatuses().contains(h.tab));
    SurfaceActivity a;
    // An unknown status is idle for an owned tab, never zuzi's answer.
    a.setZUzi({"WS"}, {{h.tab, State::error}}, {h.tab}, false);
    EXPECT_EQ(a.state(h.tab, "WS", h.host), c.state);
  }
}

TEST(SurfaceActivity, EvidenceInOrderOfPrecedence) {
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  velinto::terminal::TerminalHost host(*main, {});  // owns nothing: mirrored tabs only
  SurfaceActivity a;
  EXPECT_EQ(a.state("S", "W", host), State::idle);

  a.noteExternal("S", true, true);
  EXPECT_EQ(a.state("S", "W", host), State::waiting);  // waiting outranks busy
  a.noteExternal("S", true, false);
  EXPECT_EQ(a.state("S", "W", host), State::working);
  SurfaceActivity::Conversation c{{}, "S", false};
  EXPECT_EQ(a.state("S", "W", host, &c), State::working);  // not busy: falls through
  a.noteExternal("S", false, false);
  c.nativeBusySurfaces = {"T"};
  EXPECT_EQ(a.state("T", "W", host, &c), State::working);
  a.setBackgroundNative("B", true);
  EXPECT_EQ(a.state("B", std::nullopt, host), State::working);

  // zuzi: per-surface states, known surfaces, then the workspace-level fall-back.
  a.setZUzi({"W"}, {{"Z", State::waiting}}, {"Z", "K"}, false);
  EXPECT_EQ(a.state("Z", "W", host), State::waiting);
  EXPECT_EQ(a.state("K", "W", host), State::idle);
  EXPECT_EQ(a.state("U", "W", host), State::working);
  EXPECT_EQ(a.state("U", std::nullopt, host), State::idle);
  EXPECT_TRUE(a.workspaceIsWorking("W", {}, host));
  a.setZUzi({"W"}, {{"Z", State::waiting}}, {"Z", "K"}, true);
  EXPECT_EQ(a.state("U", "W", host), State::idle);
  EXPECT_FALSE(a.workspaceIsWorking("W", {"K"}, host));
  EXPECT_TRUE(a.workspaceIsWorking("W", {"K", "B"}, host));

  // Stopping a tab: zuzi's waiting becomes idle, an error stays; forget keeps zuziWorking.
  a.setZUzi({"W"}, {{"Z", State::waiting}, {"E", State::error}}, {"Z", "E"}, false);
  a.clearSurfaceBusy("Z");
  a.clearSurfaceBusy("E");
  EXPECT_EQ(a.state("Z", "W", host), State::idle);
  EXPECT_EQ(a.state("E", "W", host), State::error);
  a.forget("E");
  EXPECT_EQ(a.state("E", "W", host), State::working);  // the workspace fall-back again
}

TEST(SurfaceActivity, EqualWritesAreSilentAndTextsAreExact) {
  SurfaceActivity a;
  int changes = 0;
  auto sub = a.onChanged([&] { ++changes; });
  a.noteExternal("S", false, false);
  a.setZUzi({}, {}, {}, false);
  a.clearSurfaceBusy("S");
  EXPECT_EQ(changes, 0);
  a.noteExternal("S", true, false);
  a.noteExternal("S", true, false);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(SurfaceActivity::fromText("waiting"), State::waiting);
  EXPECT_EQ(SurfaceActivity::fromText("Waiting"), std::nullopt);
  EXPECT_EQ(SurfaceActivity::text(State::done), "done");
}
