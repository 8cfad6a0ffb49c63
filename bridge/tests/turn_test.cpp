// Live turns and the turn manager without an agent: event order, abort semantics, the
// bounded event queue, registry lookups and the sweep of stale turn folders.
#include "bridge/app.hpp"
#include "bridge/turn_manager.hpp"

#include "base/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TurnEvent text_event(std::string t) {
  TurnEvent e;
  e.text = std::move(t);
  return e;
}

TEST(BridgeLiveTurn, EventOrderAndPutBack) {
  LiveTurn t;
  t.send_event(text_event("a"));
  t.send_event(text_event("b"));
  t.push_front_event(text_event("x"));
  t.push_front_event(text_event("y"));
  std::string order;
  while (auto e = t.next_event(0ms)) order += e->text;
  EXPECT_EQ(order, "yxab");
  bool end = true;
  EXPECT_FALSE(t.next_event(10ms, &end));
  EXPECT_FALSE(end);  // a timeout, not the end
  t.close_events();
  EXPECT_FALSE(t.next_event(10ms, &end));
  EXPECT_TRUE(end);
}

TEST(BridgeLiveTurn, AbortKeepsFirstReasonAndAnswersWaiters) {
  LiveTurn t;
  auto w1 = std::make_shared<ToolWaiter>(), w2 = std::make_shared<ToolWaiter>();
  t.waiters = {{"a", w1}, {"b", w2}};
  abort_live_turn(t, "idle turn timeout");
  abort_live_turn(t, "client disconnected");
  EXPECT_EQ(t.abort_reason, "idle turn timeout");
  EXPECT_EQ(t.phase, TurnPhase::aborted);
  EXPECT_TRUE(t.waiters.empty());
  auto r = w1->wait_until(std::chrono::steady_clock::now() + 1s, [] { return false; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "idle turn timeout");
  EXPECT_TRUE(r->second);
  EXPECT_FALSE(w2->complete("late", false));  // completed once only
}

TEST(BridgeLiveTurn, FullQueueDropsOnceAborted) {
  LiveTurn t;
  for (size_t i = 0; i < LiveTurn::kEventCapacity; ++i) ASSERT_TRUE(t.send_event(text_event("x")));
  std::thread producer([&] { EXPECT_FALSE(t.send_event(text_event("blocked"))); });
  std::this_thread::sleep_for(50ms);
  abort_live_turn(t, "client disconnected");
  producer.join();
}

class BridgeTurnManager : public base::testing::TempDir {};

TEST_F(BridgeTurnManager, SweepsStaleTurnFoldersOnly) {
  auto tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  const char* saved = std::getenv("TMPDIR");
  std::string saved_tmp = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto old = fs::file_time_type::clock::now() - 3h;
  for (const char* name : {"claude-turn-old", "claude-turnX", "agy-img-", "other-dir", "codex-turn-new"}) {
    fs::create_directories(tmp / name);
    if (std::string(name) != "codex-turn-new") fs::last_write_time(tmp / name, old);
  }
  auto store = StickyStore::open(dir_ / "sessions.sqlite", 60, "claude", "a");
  ASSERT_TRUE(store);
  auto tm = TurnManager::create(TurnManagerConfig{}, *store);
  EXPECT_FALSE(fs::exists(tmp / "claude-turn-old"));
  EXPECT_FALSE(fs::exists(tmp / "agy-img-"));
  EXPECT_TRUE(fs::exists(tmp / "claude-turnX"));
  EXPECT_TRUE(fs::exists(tmp / "other-dir"));
  EXPECT_TRUE(fs::exists(tmp / "codex-turn-new"));
  if (saved) ::setenv("TMPDIR", saved_tmp.c_str(), 1); else ::unsetenv("TMPDIR");

  // Registry lookups with no turns, and limits raised to their floors.
  EXPECT_EQ(tm->lookup_turn(std::string(48, 'a')), nullptr);
  EXPECT_EQ(tm->find_tool_call_turn("x"), nullptr);
  EXPECT_EQ(tm->config().tool_wait_timeout, 900u);
  auto small = TurnManager::create(TurnManagerConfig{.max_inflight = 0, .max_queue = 0, .print_timeout = 5, .tool_wait_timeout = 10}, *store);
  EXPECT_EQ(small->config().max_inflight, 1u);
  EXPECT_EQ(small->config().print_timeout, 30u);
  EXPECT_EQ(small->config().tool_wait_timeout, 60u);
  EXPECT_EQ(tm->session_lock("h:k"), tm->session_lock("h:k"));
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

TEST(BridgeConfig, EnvironmentReading) {
  const struct {
    const char* value;
    uint64_t want;
  } kNumbers[] = {{" 12 ", 12}, {"+12", 12}, {"-1", 32}, {"+", 32}, {"1.5", 32}, {"12abc", 32}, {"", 32},
                  {"1234567890123456789012345", 32}};
  for (const auto& n : kNumbers) {
    SCOPED_TRACE(n.value);
    ::setenv("BRIDGE_TEST_NUMBER", n.value, 1);
    EXPECT_EQ(env_u64("BRIDGE_TEST_NUMBER", 32), n.want);
  }
  ::unsetenv("BRIDGE_TEST_NUMBER");
  ::setenv("BRIDGE_BIND", "   ", 1);
  ::setenv("BRIDGE_LISTEN", "127.0.0.1:18091", 1);
  ::setenv("CLI_BRIDGE_BACKEND", " Claude ", 1);
  ::unsetenv("CLI_BIN");
  ::unsetenv("AGY_BIN");
  ::setenv("BRIDGE_AUTH_TOKEN", "  ", 1);
  ::setenv("MAX_INFLIGHT", "0", 1);
  ::setenv("PRINT_TIMEOUT_SECONDS", "5", 1);
  ::setenv("SESSION_TTL_SECONDS", "soon", 1);
  // The default program for claude is not installed here: the start is refused, naming it.
  auto refused = read_bridge_config();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "no claude agent program: CLI_BIN is unset and /usr/local/bin/claude does not exist; set CLI_BIN to the "
            "agent program");
  ::setenv("CLI_BIN", " sh ", 1);  // a name found on PATH
  auto c = *read_bridge_config();
  EXPECT_EQ(c.bind, "127.0.0.1:18091");
  EXPECT_EQ(c.backend, "claude");
  EXPECT_EQ(c.service, "kestrum-claude-bridge");
  EXPECT_EQ(c.cli_bin, "sh");
  EXPECT_EQ(c.auth_token, "");
  EXPECT_EQ(c.max_inflight, 1u);
  EXPECT_EQ(c.print_timeout, 30u);
  EXPECT_EQ(c.session_ttl, 172800u);

  const struct {
    const char* backend;
    const char* cli_bin;  // nullptr: unset
    const char* refusal;  // nullptr: accepted
  } kStarts[] = {
      {"opencode", "sh", "CLI_BRIDGE_BACKEND=opencode is not a backend this bridge knows; use claude, codex, cursor or agy"},
      {"codex", "", "CLI_BIN is set but empty; set it to the agent program (a path, or a name on PATH)"},
      {"codex", "   ", "CLI_BIN is set but empty; set it to the agent program (a path, or a name on PATH)"},
      {"cursor", "/nonexistent/agent", "CLI_BIN=/nonexistent/agent names no executable file (as a path or on PATH)"},
      {"cursor", "no-such-agent-program", "CLI_BIN=no-such-agent-program names no executable file (as a path or on PATH)"},
      {"cursor", "/etc/passwd", "CLI_BIN=/etc/passwd names no executable file (as a path or on PATH)"},
      {"agy", "/bin/sh", nullptr},
  };
  for (const auto& s : kStarts) {
    SCOPED_TRACE(s.backend + std::string(" ") + (s.cli_bin ? s.cli_bin : "(unset)"));
    ::setenv("CLI_BRIDGE_BACKEND", s.backend, 1);
    if (s.cli_bin) ::setenv("CLI_BIN", s.cli_bin, 1); else ::unsetenv("CLI_BIN");
    auto r = read_bridge_config();
    if (s.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, s.refusal);
    } else {
      EXPECT_TRUE(r);
    }
  }
  ::unsetenv("CLI_BIN");
  for (const char* v : {"BRIDGE_BIND", "BRIDGE_LISTEN", "CLI_BRIDGE_BACKEND", "BRIDGE_AUTH_TOKEN", "MAX_INFLIGHT",
                        "PRINT_TIMEOUT_SECONDS", "SESSION_TTL_SECONDS"})
    ::unsetenv(v);
}

}  // namespace
}  // namespace bridge
