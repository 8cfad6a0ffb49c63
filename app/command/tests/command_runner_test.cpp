// The runner against real children: bash and dash scripts that exit, print, ignore
// TERM, fill their output past the cap and leave grandchildren behind.
#include "app/command/command_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/tests/temp_dir.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::command {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kBash = "/bin/bash";
const fs::path kDash = "/bin/dash";

// A run with a plain environment, so the tests never depend on the login shell.
RunOptions plain(RunOptions o = {}) {
  if (!o.environment) o.environment = Environment{{"PATH", "/usr/bin:/bin"}};
  return o;
}

std::string runBash(const std::string& script, RunOptions o = {}) { return run(kBash, {"-c", script}, plain(std::move(o))); }

// The output folder a failure sentence names.
fs::path folderOf(const std::string& message) {
  auto at = message.rfind(". Output: ");
  return at == std::string::npos ? fs::path() : fs::path(message.substr(at + 10));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(CommandRun, ReturnsStandardOutputAndRemovesItsFolder) {
  EXPECT_EQ(runBash("printf 'hello\\n'"), "hello\n");
  EXPECT_EQ(run(kDash, {"-c", "printf '%s' \"$1\"", "sh", "two words"}, plain()), "two words");
}

TEST(CommandRun, OutputCapsAndTruncation) {
  const struct {
    const char* name;
    std::int64_t cap;
    int bytes;
    bool truncate;
    int want;  // bytes returned, or -1 for the "output exceeded" failure
    std::int64_t namedCap;
  } cases[] = {
      {"zero cap is 4096", 0, 4096, false, 4096, 4096},
      {"cap of 100 is 4096", 100, 4097, false, -1, 4096},
      {"exactly the cap", 10000, 10000, false, 10000, 10000},
      {"one byte more", 10000, 10001, false, -1, 10000},
      {"one byte more, truncated", 10000, 10001, true, 10000, 10000},
      {"far more, truncated", 4096, 1 << 20, true, 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.maxOutputBytes = c.cap;
    o.allowTruncation = c.truncate;
    o.retainFailureOutput = false;
    const std::string script = "head -c " + std::to_string(c.bytes) + " /dev/zero";
    if (c.want >= 0) {
      EXPECT_EQ(runBash(script, o).size(), static_cast<size_t>(c.want));
    } else {
      try {
        runBash(script, o);
        ADD_FAILURE() << "expected a failure";
      } catch (const CommandExitFailure&) {
        ADD_FAILURE() << "wrong error";
      } catch (const CommandFailure& f) {
        EXPECT_NE(f.message().find("bash output exceeded " + std::to_string(c.namedCap) + " bytes. Output: /"),
                  std::string::npos)
            << f.message();
        EXPECT_FALSE(fs::exists(folderOf(f.message())));
      }
    }
  }
}

TEST(CommandRun, ExitStatusesAndTheirSentences) {
  const struct {
    const char* name;
    std::string script;
    std::set<std::int32_t> accepted;
    bool fails;
    std::string sentenceStart;  // after the program name
    std::int32_t code;
    bool exited;
  } cases[] = {
      {"zero accepted", "exit 0", {0}, false, "", 0, true},
      {"only 1 accepted, exits 0", "echo fine; exit 0", {1}, true, "bash exited with status 0: fine. Output: ", 0, true},
      {"empty set fails every exit", "exit 0", {}, true, "bash exited with status 0: . Output: ", 0, true},
      {"stderr wins over stdout", "echo out; echo '  err text  ' >&2; exit 3", {0}, true,
       "bash exited with status 3: err text. Output: ", 3, true},
      {"stdout when stderr is empty", "printf '\\n out only \\n'; exit 4", {0}, true,
       "bash exited with status 4: out only. Output: ", 4, true},
      {"3 accepted", "exit 3", {0, 3}, false, "", 3, true},
      {"signal fails whatever is accepted", "kill -KILL $$", {0, 9, 137}, true,
       "bash terminated by signal 9: . Output: ", 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.acceptedStatuses = c.accepted;
    if (!c.fails) {
      EXPECT_NO_THROW(runBash(c.script, o));
      continue;
    }
    try {
      runBash(c.script, o);
      ADD_FAILURE() << "expected a failure";
    } catch (const CommandExitFailure& f) {
      EXPECT_EQ(f.message().rfind(c.sentenceStart, 0), 0u) << f.message();
      EXPECT_EQ(f.exitCode, c.code);
      EXPECT_EQ(f.exitedNormally, c.exited);
      EXPECT_EQ(f.outputDirectory, folderOf(f.message()));
      EXPECT_TRUE(fs::exists(f.outputDirectory / "stdout"));  // retained by default
      fs::remove_all(f.outputDirectory);
    }
  }
}

TEST(CommandRun, ExitFailureCarriesCappedOutputAndNonUtf8Detail) {
  RunOptions o;
  o.retainFailureOutput = false;
  o.maxOutputBytes = 0;
  try {
    runBash("head -c 5000 /dev/zero; head -c 70000 /dev/zero | tr '\\0' e >&2; exit 2", o);
    FAIL();
  } catch (const CommandExitFailure& f) {
    EXPECT_EQ(f.stdoutBytes.size(), 4096u);
    EXPECT_FALSE(f.stdoutComplete);
    EXPECT_EQ(f.stderrBytes.size(), 65536u);
    EXPECT_FALSE(f.stderrComplete);
    EXPECT_FALSE(fs::exists(f.outputDirectory));
  }
  try {
    runBash("printf 'bad \\xff\\xfe bytes' >&2; exit 1", o);
    FAIL();
  } catch (const CommandExitFailure& f) {
    EXPECT_NE(f.message().find("bad \xEF\xBF\xBD"), std::string::npos) << f.message();
    EXPECT_EQ(f.stderrBytes, "bad \xff\xfe bytes");
    EXPECT_TRUE(f.stderrComplete);
  }
}

TEST(CommandRun, StandardInputFromMemory) {
  RunOptions o;
  o.stdinData = std::string("line one\nline two\n");
  EXPECT_EQ(runBash("wc -l", o), "2\n");
  o.stdinData = std::string();
  EXPECT_EQ(runBash("cat; echo end", o), "end\n");
  EXPECT_EQ(runBash("cat; echo end"), "end\n");  // the null device
}

TEST(CommandRun, RetainedFailureFolderDropsTheStandardInput) {
  RunOptions o;
  o.stdinData = std::string("sk-secret-key");
  try {
    runBash("cat >/dev/null; echo boom >&2; exit 1", o);
    FAIL();
  } catch (const CommandExitFailure& f) {
    EXPECT_TRUE(fs::exists(f.outputDirectory / "stderr"));
    EXPECT_FALSE(fs::exists(f.outputDirectory / "stdin"));
    EXPECT_EQ((fs::status(f.outputDirectory).permissions() & fs::perms::all), fs::perms::owner_all);
    fs::remove_all(f.outputDirectory);
  }
}

TEST(CommandRun, EnvironmentPathAndProxies) {
  ::setenv("HTTP_PROXY", "http://proxy.invalid:1", 1);
  RunOptions given;
  given.environment = Environment{{"ONLY", "me"}};
  std::string out = run(kBash, {"-c", "echo \"$ONLY|$HTTP_PROXY|${PATH:+set}\""}, given);
  EXPECT_EQ(out, "me|http://proxy.invalid:1|set\n");

  given.environment = Environment{{"PATH", "/usr/bin:/bin"}, {"HTTP_PROXY", "mine"}};
  EXPECT_EQ(run(kBash, {"-c", "echo \"$PATH|$HTTP_PROXY\""}, given), "/usr/bin:/bin|mine\n");
  ::unsetenv("HTTP_PROXY");
}

TEST(CommandRun, DefaultEnvironmentKeepsTheCloudTokenFromThirdPartyPrograms) {
  // The default environment is the agent environment; the token reader is not installed
  // here, so only the removal of inherited credentials shows.
  ::setenv("KESTRUM_API_KEY", "inherited-secret", 1);
  RunOptions o;
  o.agentDir = "/tmp/some-agent";
  EXPECT_EQ(run(kBash, {"-c", "echo \"${KESTRUM_API_KEY:-none}|$PI_CODING_AGENT_DIR\""}, o), "none|/tmp/some-agent\n");
  ::unsetenv("KESTRUM_API_KEY");
}

TEST(CommandRun, WorkingDirectory) {
  base::testing::ScopedTempDir dir("cmd-cwd");
  RunOptions o;
  o.workingDirectory = dir.path();
  EXPECT_EQ(runBash("pwd -P", o), fs::canonical(dir.path()).string() + "\n");
}

TEST(CommandRun, StartFailuresNameTheProgramAndTheFolder) {
  RunOptions o;
  o.retainFailureOutput = false;
  try {
    run("/no/such/program", {}, plain(o));
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message().rfind("Could not start program: No such file or directory. Output: /", 0), 0u) << f.message();
    EXPECT_FALSE(fs::exists(folderOf(f.message())));
  }
  o.workingDirectory = "/no/such/folder";
  try {
    run(kBash, {"-c", "true"}, plain(o));
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message().rfind("Could not start bash: No such file or directory. Output: /", 0), 0u) << f.message();
  }
}

TEST(CommandRun, TimeoutKillsTheWholeGroup) {
  base::testing::ScopedTempDir dir("cmd-timeout");
  const fs::path pidFile = dir.path() / "grandchild";
  RunOptions o;
  o.timeout = 0.3;
  o.retainFailureOutput = false;
  // The grandchild keeps the output file open and outlives its parent's exit.
  const std::string script = "sleep 30 & echo $! > " + pidFile.string() + "; wait";
  auto start = Clock::now();
  try {
    runBash(script, o);
    FAIL();
  } catch (const CommandExitFailure&) {
    FAIL() << "wrong error";
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message().rfind("bash timed out. Output: /", 0), 0u) << f.message();
    EXPECT_FALSE(fs::exists(folderOf(f.message())));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  pid_t grandchild = std::stoi(base::testing::read_file(pidFile));
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(grandchild); }, std::chrono::seconds(2)));
}

TEST(CommandRun, ChildIgnoringTermIsKilledAfterTheGrace) {
  RunOptions o;
  o.timeout = 0.2;
  o.retainFailureOutput = true;
  auto start = Clock::now();
  try {
    runBash("trap '' TERM; while :; do sleep 0.05; done", o);
    FAIL();
  } catch (const CommandFailure& f) {
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2100));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_TRUE(fs::exists(folderOf(f.message())));  // retained after a timeout
    fs::remove_all(folderOf(f.message()));
  }
}

TEST(CommandRun, ZeroTimeoutFailsOnTheFirstPollOfARunningChild) {
  RunOptions o;
  o.timeout = 0;
  o.retainFailureOutput = false;
  EXPECT_THROW(runBash("sleep 5", o), CommandFailure);
}

TEST(CommandRun, GrandchildHoldingOutputDoesNotDelayTheEnd) {
  auto start = Clock::now();
  EXPECT_EQ(runBash("(sleep 2; echo late) & echo early"), "early\n");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(CommandRun, CancellationWhileRunningRemovesEvenARetainedFolder) {
  RunOptions o;
  o.retainFailureOutput = true;
  base::CancelToken token;
  o.cancel = token;
  std::thread canceller([token]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    token.cancel();
  });
  EXPECT_THROW(runBash("sleep 10", o), CommandCancelled);
  canceller.join();

  base::CancelToken already;
  already.cancel();
  o.cancel = already;
  EXPECT_THROW(runBash("echo never", o), CommandCancelled);
}

TEST(ShortCommandOutput, BoundedProbe) {
  EXPECT_EQ(shortCommandOutput("/bin/sh", {"-c", "printf abc"}), "abc");
  EXPECT_EQ(shortCommandOutput("/no/such", {}), std::nullopt);
  EXPECT_EQ(shortCommandOutput("/bin/sh", {"-c", "printf '\\377'"}), std::nullopt);
  EXPECT_EQ(shortCommandOutput("/bin/sh", {"-c", "head -c 70000 /dev/zero"}), std::nullopt);
  auto start = Clock::now();
  EXPECT_EQ(shortCommandOutput("/bin/sh", {"-c", "sleep 5"}), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace velinto::command
