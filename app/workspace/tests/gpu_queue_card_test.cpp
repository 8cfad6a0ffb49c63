// The GPU queue card's texts and rows, its refresh on worker threads, and the lock tool's
// installation on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/io_context.hpp>

#include "app/command/command_failure.hpp"
#include "app/workspace/gpu_queue_card.hpp"
#include "base/asio_executor.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::workspace {
namespace {
namespace fs = std::filesystem;
using Card = GpuQueueCard;
using Entry = control::GpuQueueEntry;
using State = GpuLockInstaller::State;
using namespace std::chrono_literals;

Card::Clock::time_point at(std::int64_t seconds) { return Card::Clock::time_point(std::chrono::seconds(seconds)); }

Entry entry(int pid, std::optional<std::int64_t> since = std::nullopt) {
  return {pid, "job" + std::to_string(pid), "run job " + std::to_string(pid), since};
}

struct CardFixture : ::testing::Test {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);

  template <typename F>
  bool runUntil(F condition, std::chrono::milliseconds deadline = 10s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(10ms);
    }
    return condition();
  }
};

TEST(GpuQueueCardText, Durations) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},         {45, "45s"},          {59.9, "59s"},     {60, "1m 0s"}, {3599, "59m 59s"},
               {3600, "1h 0m"},   {93900, "26h 5m"},    {-5, "0s"},        {192.7, "3m 12s"}};
  for (const auto& c : cases) EXPECT_EQ(Card::duration(c.seconds), c.text) << c.seconds;
}

TEST(GpuQueueCardText, DetailLines) {
  EXPECT_EQ(Card::detail(entry(4242), true, std::nullopt, at(1000)), "PID 4242");
  EXPECT_EQ(Card::detail(entry(4242), true, 192.0, at(1000)), "held 3m 12s \u00B7 PID 4242");
  EXPECT_EQ(Card::detail(entry(7), false, std::nullopt, at(1000)), "PID 7");
  EXPECT_EQ(Card::detail(entry(5120, 955), false, std::nullopt, at(1000)), "waiting 45s \u00B7 PID 5120");
  EXPECT_EQ(Card::detail(entry(5120, 1200), false, std::nullopt, at(1000)), "waiting 0s \u00B7 PID 5120");  // started "later"
}

TEST_F(CardFixture, PillAndRowsFollowTheSnapshot) {
  Card card(*main, {.readSnapshot = {}, .readInstallState = {}, .install = {}, .period = 2s});
  auto waiting = [](int n) {
    std::vector<Entry> list;
    for (int i = 0; i < n; ++i) list.push_back(entry(100 + i, 900));
    return list;
  };
  const struct {
    const char* name;
    bool holder;
    int waiting;
    int outside;
    Card::Pill pill;
    std::size_t tiles;
    std::optional<int> overflow;
    std::size_t capsules;
  } cases[] = {
      {"free, even with waiting entries", false, 3, 0, {"Free", Card::Tint::green}, 0, std::nullopt, 0},
      {"running alone", true, 0, 0, {"Running", Card::Tint::amber}, 0, std::nullopt, 0},
      {"four waiting", true, 4, 0, {"4 waiting", Card::Tint::amber}, 4, std::nullopt, 0},
      {"five waiting", true, 5, 0, {"5 waiting", Card::Tint::amber}, 4, 1, 0},
      {"ten waiting", true, 10, 0, {"10 waiting", Card::Tint::amber}, 4, 6, 0},
      {"seven outside", false, 0, 7, {"Free", Card::Tint::green}, 0, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control::GpuQueueSnapshot s;
    if (c.holder) s.holder = entry(42, 800);
    s.heldSeconds = 75;
    s.waiting = waiting(c.waiting);
    s.outside = waiting(c.outside);
    card.applySnapshot(s, at(1000));
    EXPECT_EQ(card.statusPill(), c.pill);
    auto q = card.queue();
    EXPECT_EQ(q.holder.has_value(), c.holder);
    if (q.holder) {
      EXPECT_EQ(q.holder->detail, "held 1m 15s \u00B7 PID 42");
      EXPECT_FALSE(q.holder->index);
    }
    ASSERT_EQ(q.waiting.size(), c.tiles);
    for (std::size_t i = 0; i < q.waiting.size(); ++i) {
      EXPECT_EQ(q.waiting[i].index, static_cast<int>(i + 1));
      EXPECT_EQ(q.waiting[i].entry.pid, static_cast<int>(100 + i));
      EXPECT_EQ(q.waiting[i].detail, "waiting 1m 40s \u00B7 PID " + std::to_string(100 + i));
    }
    EXPECT_EQ(q.overflow, c.overflow);
    EXPECT_EQ(q.outside.size(), c.capsules);
  }
  const struct {
    State state;
    std::optional<std::string> label;
  } buttons[] = {{State::unavailable, std::nullopt},
                 {State::missing, "Install Lock Command"},
                 {State::current, std::nullopt},
                 {State::different, "Update Lock Command"}};
  for (const auto& b : buttons) {
    Card labelled(*main, {.readSnapshot = [] { return control::GpuQueueSnapshot{}; },
                          .readInstallState = [&] { return b.state; }, .install = {}, .period = 1h});
    labelled.show();
    ASSERT_TRUE(runUntil([&] { return labelled.installState() == b.state; }));
    EXPECT_EQ(labelled.installButtonLabel(), b.label);
  }
}

TEST_F(CardFixture, RefreshRunsOffTheMainThreadWhileShownAndStopsWhenHidden) {
  std::atomic<int> reads{0};
  std::atomic<bool> onMain{false};
  Card::Services services;
  services.readInstallState = [] { return State::missing; };
  services.readSnapshot = [&] {
    if (main->running_in_this_thread()) onMain = true;
    control::GpuQueueSnapshot s;
    s.holder = entry(1, 100);
    s.heldSeconds = ++reads;  // a new snapshot each time
    return s;
  };
  services.period = 20ms;
  Card card(*main, services);
  int changes = 0;
  auto sub = card.onChanged([&] { ++changes; });
  EXPECT_EQ(card.statusPill().text, "Free");  // before the first snapshot
  card.show();
  ASSERT_TRUE(runUntil([&] { return reads >= 3 && card.snapshot().holder; }));
  EXPECT_EQ(card.installState(), State::missing);
  EXPECT_FALSE(onMain);
  EXPECT_GT(changes, 2);
  card.hide();
  runUntil([] { return false; }, 100ms);
  const int afterHide = reads;
  runUntil([] { return false; }, 150ms);
  EXPECT_LE(reads, afterHide + 1);
}

TEST_F(CardFixture, InstallShowsItsOutcome) {
  std::atomic<State> state{State::missing};
  std::atomic<bool> fail{false};
  Card::Services services;
  services.readInstallState = [&] { return state.load(); };
  services.readSnapshot = [] { return control::GpuQueueSnapshot{}; };
  services.install = [&] {
    if (fail) throw command::CommandFailure("This build has no bundled kestrum-gpu-lock.");
    state = State::current;
  };
  Card card(*main, services);
  card.show();
  ASSERT_TRUE(runUntil([&] { return card.installState() == State::missing; }));
  card.install();
  ASSERT_TRUE(runUntil([&] { return card.notice().has_value(); }));
  EXPECT_EQ(card.notice(), "Installed in ~/.local/bin");
  EXPECT_EQ(card.installState(), State::current);
  EXPECT_FALSE(card.installButtonLabel());

  state = State::different;
  fail = true;
  card.install();
  EXPECT_FALSE(card.notice());  // cleared at the press
  ASSERT_TRUE(runUntil([&] { return card.notice().has_value(); }));
  EXPECT_EQ(card.notice(), "This build has no bundled kestrum-gpu-lock.");
  EXPECT_EQ(card.installState(), State::current);  // unchanged by a failure
}

TEST(GpuLockInstall, StatesAndInstallOnRealFiles) {
  base::testing::ScopedTempDir dir("gpu-lock-install");
  const fs::path own = dir.path() / "app" / "kestrum-gpu-lock";
  const fs::path target = dir.path() / "home" / ".local/bin" / "kestrum-gpu-lock";
  fs::create_directories(own.parent_path());
  base::testing::write_file(own, "#!/bin/sh\necho lock tool v2\n");
  fs::permissions(own, fs::perms::owner_all);

  EXPECT_EQ(GpuLockInstaller::state(std::nullopt, target), State::unavailable);
  try {
    GpuLockInstaller::install(std::nullopt, target);
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(f.message(), "This build has no bundled kestrum-gpu-lock.");
  }
  EXPECT_EQ(GpuLockInstaller::state(own, target), State::missing);

  fs::create_directories(target.parent_path());
  base::testing::write_file(target, "#!/bin/sh\necho lock tool v1\n");
  EXPECT_EQ(GpuLockInstaller::state(own, target), State::missing);  // not executable
  fs::permissions(target, fs::perms::owner_all);
  EXPECT_EQ(GpuLockInstaller::state(own, target), State::different);

  GpuLockInstaller::install(own, target);
  EXPECT_EQ(GpuLockInstaller::state(own, target), State::current);
  GpuLockInstaller::install(own, target);
  EXPECT_EQ(base::testing::read_file(target), "#!/bin/sh\necho lock tool v2\n");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  int files = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "kestrum-gpu-lock");
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace velinto::workspace
