// Cancellation, the observer, the main executor, XDG paths and the log.
#include "base/asio_executor.hpp"
#include "base/cancel.hpp"
#include "base/log.hpp"
#include "base/observer.hpp"
#include "base/xdg.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Cancel, CopiesShareOneStickyFlagAndCallbacksRunOnce) {
  base::CancelToken token;
  auto copy = token;
  int calls = 0, dropped_calls = 0;
  auto kept = copy.on_cancel([&] { ++calls; });
  { auto dropped = copy.on_cancel([&] { ++dropped_calls; }); }
  EXPECT_FALSE(copy.cancelled());
  EXPECT_FALSE(copy.wait_for(10ms));
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  // Registering after the fact runs at once.
  auto late = copy.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Cancel, WakesAWaiterOnAnotherThread) {
  base::CancelToken token;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = token.wait_for(10s); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  token.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Cancel, UnregisteringWaitsForARunningCallback) {
  base::CancelToken token;
  std::atomic<bool> started{false}, finished{false};
  auto reg = token.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished) << "the callback's captures could have been destroyed under it";
  canceller.join();
}

TEST(Observer, SubscriptionLifetimeControlsDelivery) {
  base::Signal<int> changed;
  std::vector<std::string> log;
  auto a = changed.subscribe([&](int v) { log.push_back("a" + std::to_string(v)); });
  {
    auto b = changed.subscribe([&](int v) { log.push_back("b" + std::to_string(v)); });
    changed.emit(1);
  }
  changed.emit(2);
  a.reset();
  changed.emit(3);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(changed.subscriber_count(), 0u);

  // A subscription may outlive the model it watched.
  base::Subscription outlives;
  {
    base::Signal<> model;
    outlives = model.subscribe([] {});
  }
  outlives.reset();
}

TEST(Observer, CallbacksMayChangeSubscriptionsWhileEmitting) {
  base::Signal<> changed;
  std::vector<std::string> log;
  base::Subscription self, victim, added;
  self = changed.subscribe([&] {
    log.push_back("self");
    self.reset();  // unsubscribe itself mid-emit
    victim.reset();
    added = changed.subscribe([&] { log.push_back("added"); });
  });
  victim = changed.subscribe([&] { log.push_back("victim"); });
  changed.emit();
  changed.emit();
  EXPECT_EQ(log, (std::vector<std::string>{"self", "added"}));
}

TEST(Executor, IoContextRunsPostedWorkInOrderOnItsThread) {
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  std::vector<int> order;
  std::atomic<bool> on_main{false};
  EXPECT_FALSE(main->running_in_this_thread());
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) main->post([&, i] { order.push_back(i); });
    main->post([&] { on_main = main->running_in_this_thread(); });
  });
  worker.join();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_main);
}

class EnvDir : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    TempDir::TearDown();
  }
  static constexpr const char* kNames[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvDir, XdgFoldersHonourTheEnvironmentAndFallBackToHome) {
  ::setenv("HOME", "/home/tester", 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  EXPECT_EQ(*base::xdg::config_home(), "/home/tester/.config");
  EXPECT_EQ(*base::xdg::data_home(), "/home/tester/.local/share");
  EXPECT_EQ(*base::xdg::cache_home(), "/home/tester/.cache");
  EXPECT_EQ(*base::xdg::state_home(), "/home/tester/.local/state");

  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // relative values do not count
  ::setenv("XDG_CACHE_HOME", "", 1);
  EXPECT_EQ(*base::xdg::config_home(), "/cfg");
  EXPECT_EQ(*base::xdg::data_home(), "/home/tester/.local/share");
  EXPECT_EQ(*base::xdg::cache_home(), "/home/tester/.cache");

  ::unsetenv("HOME");
  auto from_passwd = base::xdg::home_dir();
  ASSERT_TRUE(from_passwd);
  EXPECT_TRUE(from_passwd->is_absolute());
}

TEST_F(EnvDir, RuntimeDirFallsBackToAPrivateFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(*base::xdg::runtime_dir(), "/run/user/4242");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
  auto dir = base::xdg::runtime_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->parent_path(), dir_);
  struct stat st;
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

class Log : public base::testing::TempDir {
 protected:
  void TearDown() override {
    base::log::to_stderr();
    base::log::set_level(base::log::Level::info);
    TempDir::TearDown();
  }
};

TEST_F(Log, WritesOneStampedLinePerMessageAboveTheLevel) {
  auto file = dir_ / "app.log";
  ASSERT_TRUE(base::log::to_file(file));
  base::log::set_level(base::log::Level::info);
  base::log::debug("hidden");
  base::log::info("hello");
  base::log::error("two\nlines");
  base::log::to_stderr();

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 24 + std::string(" INFO hello").size());
  EXPECT_EQ(lines[0].substr(23), "Z INFO hello");
  EXPECT_EQ(lines[1].substr(24), " ERROR two\\nlines");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(base::log::parse_level("WARNING"), base::log::Level::warn);
  EXPECT_EQ(base::log::parse_level("loud"), std::nullopt);
  auto bad = base::log::to_file(dir_ / "no" / "such" / "folder.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "io_error");
}

}  // namespace
