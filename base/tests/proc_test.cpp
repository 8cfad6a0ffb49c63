// /proc process facts: the stat parser on awkward command names and broken text, and
// the readers against this very process and a child.
#include "base/proc.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>

namespace {

// The tail after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime vsize.
constexpr std::string_view kTail = " S 10 20 20 0 -1 4194304 1 0 0 0 7 9 0 0 20 0 1 0 12345 999";

TEST(BaseProc, ParsesStatLines) {
  const struct {
    const char* name;
    std::string text;
    std::string command;
  } kCases[] = {
      {"plain", "42 (bash)" + std::string(kTail) + "\n", "bash"},
      {"space in name", "42 (my prog)" + std::string(kTail), "my prog"},
      {"parentheses in name", "42 (a) b (c))" + std::string(kTail), "a) b (c)"},
      {"empty name", "42 ()" + std::string(kTail), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = base::proc::parse_stat(c.text);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pid, 42);
    EXPECT_EQ(s->command, c.command);
    EXPECT_EQ(s->state, 'S');
    EXPECT_EQ(s->parent_pid, 10);
    EXPECT_EQ(s->process_group, 20);
    EXPECT_EQ(s->user_ticks, 7u);
    EXPECT_EQ(s->system_ticks, 9u);
    EXPECT_EQ(s->start_ticks, 12345u);
  }
}

TEST(BaseProc, RejectsBrokenStatText) {
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no name", "42 S 10 20"},
      {"unclosed name", "42 (bash S 10 20"},
      {"nothing after name", "42 (bash)"},
      {"too few fields", "42 (bash) S 10 20 20 0"},
      {"letters where numbers go", "42 (bash) S x 20 20 0 -1 4194304 1 0 0 0 7 9 0 0 20 0 1 0 12345"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(base::proc::parse_stat(c.text).has_value());
  }
}

TEST(BaseProc, TruncatedAndRandomStatTextNeverCrashes) {
  const std::string good = "42 (bash)" + std::string(kTail);
  for (size_t n = 0; n < good.size(); ++n) (void)base::proc::parse_stat(std::string_view(good).substr(0, n));
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789 ()SZab-\n";
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 120, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    (void)base::proc::parse_stat(text);
  }
}

TEST(BaseProc, ReadsThisProcessAndAChild) {
  auto self = base::proc::read_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->parent_pid, ::getppid());
  EXPECT_EQ(self->process_group, ::getpgrp());
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_GT(base::proc::ticks_per_second(), 0u);

  auto child = base::process::spawn({.argv = {"sleep", "5"}});
  ASSERT_TRUE(child) << child.error().message;
  auto stat = base::proc::read_stat(child->pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->command, "sleep");
  EXPECT_EQ(stat->parent_pid, ::getpid());
  EXPECT_EQ(stat->process_group, child->pid());  // leads its own group
  auto pids = base::proc::list_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child->pid()), pids.end());
  // The argument area reads empty for a moment while the child is still in exec.
  EXPECT_TRUE(base::testing::eventually(
      [&] { return base::proc::read_file(child->pid(), "cmdline") == std::string("sleep\0005\0", 8); }));
  child->terminate(std::chrono::milliseconds(200));

  EXPECT_FALSE(base::proc::read_stat(0).has_value());
  EXPECT_FALSE(base::proc::read_stat(-1).has_value());
  EXPECT_FALSE(base::proc::read_file(::getpid(), "no-such-file").has_value());
}

}  // namespace
