#include "gpu-lock/command_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using gpu_lock::ParseError;

TEST(GpuLockCommandLine, Seconds) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5}, {"0", 0.0}, {"-1", -1.0}, {"2e1", 20.0}, {".25", 0.25},
      {"", std::nullopt}, {"abc", std::nullopt}, {"5m", std::nullopt}, {"1 ", std::nullopt},
      {"nan", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gpu_lock::parse_seconds(c.text), c.want);
  }
  EXPECT_TRUE(std::isinf(*gpu_lock::parse_seconds("inf")));
}

TEST(GpuLockCommandLine, OptionsThenCommand) {
  const char* argv[] = {"k", "run", "--timeout", "2", "--max-run", "3.5", "--lock", "/l", "--receipt", "/r",
                        "--", "--timeout", "x"};
  gpu_lock::Invocation inv;
  auto r = gpu_lock::parse_command_line(13, argv, inv);
  ASSERT_EQ(r.error, ParseError::none);
  EXPECT_EQ(inv.subcommand, "run");
  EXPECT_EQ(inv.timeout_seconds, 2.0);
  EXPECT_EQ(inv.max_run_seconds, 3.5);
  EXPECT_EQ(inv.lock_option, "/l");
  EXPECT_EQ(inv.receipt_path, "/r");
  EXPECT_EQ(inv.command, (std::vector<std::string>{"--timeout", "x"}));

  // The first word that is not an option starts the command, options after it included.
  const char* plain[] = {"k", "run", "--lock", "/l", "make", "--lock", "y"};
  gpu_lock::Invocation inv2;
  ASSERT_EQ(gpu_lock::parse_command_line(7, plain, inv2).error, ParseError::none);
  EXPECT_EQ(inv2.command, (std::vector<std::string>{"make", "--lock", "y"}));
  EXPECT_EQ(inv2.timeout_seconds, -1.0);  // defaults: wait without limit, no run limit
  EXPECT_EQ(inv2.max_run_seconds, 0.0);
}

TEST(GpuLockCommandLine, RandomArgumentListsNeverCrash) {
  const char* pool[] = {"run", "wait", "status", "--timeout", "--max-run", "--lock", "--receipt", "--",
                        "-x", "1", "abc", "", "-", "make"};
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::vector<const char*> argv = {"k"};
    size_t n = rng() % 8;
    for (size_t i = 0; i < n; ++i) argv.push_back(pool[rng() % std::size(pool)]);
    gpu_lock::Invocation inv;
    auto r = gpu_lock::parse_command_line(static_cast<int>(argv.size()), argv.data(), inv);
    if (r.error == ParseError::none) {
      EXPECT_LE(inv.command.size(), argv.size());
    }
  }
}

}  // namespace
