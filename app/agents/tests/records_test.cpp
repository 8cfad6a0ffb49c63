// Records, the line framer, text cutting and the sandbox runner's Linux answers.
#include <gtest/gtest.h>

#include "app/agents/agent_events.hpp"
#include "app/agents/json_read.hpp"
#include "app/agents/line_framer.hpp"
#include "app/agents/sandbox_runner.hpp"
#include "app/agents/text_util.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace velinto::agents {
namespace {

TEST(ToolRecord, CompletionFollowsTheStatusInAnyCase) {
  const struct { const char* status; bool done; } cases[] = {
      {"Completed", true}, {"DENIED", true}, {"canceled", true}, {"cancelled", true},
      {"failed", true}, {"in_progress", false}, {"", false}, {"complete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ACPToolRecord record;
    record.status = c.status;
    EXPECT_EQ(record.isCompleted(), c.done);
  }
}

TEST(PlanStepStatus, RawStatusesMapToSteps) {
  const struct { const char* text; ACPPlanStepStatus want; } cases[] = {
      {" done \n", ACPPlanStepStatus::completed}, {"RUNNING", ACPPlanStepStatus::inProgress},
      {"inprogress", ACPPlanStepStatus::inProgress}, {"canceled", ACPPlanStepStatus::skipped},
      {"ERROR", ACPPlanStepStatus::failed}, {"", ACPPlanStepStatus::pending},
      {"later", ACPPlanStepStatus::pending}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rawACPStatus(c.text), c.want);
  }
  EXPECT_EQ(planStepStatusFromRawValue("in_progress"), ACPPlanStepStatus::inProgress);
  EXPECT_FALSE(planStepStatusFromRawValue("done"));
}

TEST(PermissionOption, RefusalsAreRecognised) {
  const struct { ACPPermissionOption option; bool refusal; } cases[] = {
      {{"x", "Fine", "reject_once"}, true},
      {{"DENY-it", "Sure", "allow_once"}, true},
      {{"allow", "Always", "allow_always"}, false},
      {{"a", "Cancel run", ""}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.optionId);
    EXPECT_EQ(c.option.isDestructiveOrReject(), c.refusal);
  }
}

TEST(MCPServerConfig, HeadersAreAlwaysAList) {
  EXPECT_EQ((ACPMCPServerConfig{"http", "n", "http://u", {}}).jsonDictionary(),
            R"({"type":"http","name":"n","url":"http://u","headers":[]})");
  EXPECT_EQ((ACPMCPServerConfig{"sse", "n", "u", {{"A", "1"}, {"B", "2"}}}).jsonDictionary(),
            R"({"type":"sse","name":"n","url":"u","headers":[{"name":"A","value":"1"},{"name":"B","value":"2"}]})");
}

TEST(ImageAttachment, GetsAFreshIdentifier) {
  EXPECT_NE(makeImageAttachment("a", "image/png", "").id, makeImageAttachment("a", "image/png", "").id);
}

TEST(LineFramer, SplitsAcrossChunks) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t pending;
  } cases[] = {
      {"one line", {"{}\n"}, {"{}"}, 0},
      {"split line", {"{\"a\":", "1}\n{"}, {"{\"a\":1}"}, 1},
      {"carriage return stays", {"x\r\n"}, {"x\r"}, 0},
      {"empty lines are lines", {"\n\na\n"}, {"", "", "a"}, 0},
      {"no line feed", {"abc", "def"}, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer framer(1 << 20);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      ASSERT_TRUE(framer.append(chunk));
      while (auto line = framer.nextLine()) lines.emplace_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(framer.pendingBytes(), c.pending);
  }
}

TEST(LineFramer, RefusesToHoldMoreThanItsCap) {
  LineFramer framer(8);
  EXPECT_TRUE(framer.append("12345678"));
  EXPECT_FALSE(framer.append("9"));
  LineFramer lines(8);
  EXPECT_TRUE(lines.append("1234567\n"));
  EXPECT_TRUE(lines.nextLine());
  EXPECT_TRUE(lines.append("1234567\n"));  // taken lines do not count
}

TEST(LineFramer, ManyChunksKeepEveryByte) {
  LineFramer framer(1 << 20);
  std::string stream;
  for (int i = 0; i < 5000; ++i) stream += std::to_string(i) + "\n";
  std::vector<std::string> lines;
  for (size_t at = 0; at < stream.size(); at += 7) {
    ASSERT_TRUE(framer.append(std::string_view(stream).substr(at, 7)));
    while (auto line = framer.nextLine()) lines.emplace_back(*line);
  }
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines[4999], "4999");
}

TEST(Text, CutsByCharactersNeverSplittingThem) {
  EXPECT_EQ(text::prefixCharacters("héllo", 2), "hé");
  EXPECT_EQ(text::prefixCharacters("e\xCC\x81" "x", 1), "e\xCC\x81");  // e + combining acute
  EXPECT_EQ(text::prefixCharacters("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "a", 1),
            "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");  // thumbs up + skin tone
  EXPECT_EQ(text::prefixCharacters("abc", 10), "abc");
  EXPECT_EQ(text::prefixBytesLossy("a\xC3\xA9", 2), "a\xEF\xBF\xBD");
  EXPECT_EQ(text::trimmed("\xC2\xA0 x \n"), "x");
  EXPECT_FALSE(text::isValidUTF8("\xC3"));
  EXPECT_TRUE(text::isValidUTF8("caf\xC3\xA9"));
}

TEST(CompactSummary, RendersValuesShortly) {
  auto summary = [](std::string_view text, size_t limit) {
    return json::compactJSONSummary(boost::json::parse(text), limit);
  };
  EXPECT_EQ(summary(R"({"b":[1,{"d":2,"c":3}],"a":null})", 100), R"({"a":null,"b":[1,{"c":3,"d":2}]})");
  EXPECT_EQ(summary("{}", 10), "");
  EXPECT_EQ(summary("[]", 10), "");
  EXPECT_EQ(summary("5", 10), "");
  EXPECT_EQ(summary("true", 10), "");
  EXPECT_EQ(summary(R"("  padded  ")", 3), "pad");
  EXPECT_EQ(summary(R"({"x":1.5})", 20), R"({"x":1.5})");
}

std::vector<std::string> outputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The runner script, run by the real shell: it enters the working folder, drops the
// nested-agent markers, puts the user's tool folders first on PATH, hands the arguments
// over intact and passes the program's exit status back.
TEST(SandboxRunner, RunnerScriptStartsTheProgramInItsFolder) {
  base::testing::ScopedTempDir dir("sandbox-runner");
  const auto script = dir.path() / ACPSandboxRunner::kScriptName;
  base::testing::write_file(script, ACPSandboxRunner::runnerScript());
  const auto work = dir.path() / "work folder";
  std::filesystem::create_directory(work);
  const char* probe = "pwd; printf '%s|' \"$@\"; echo; echo \"${CLAUDECODE-unset}\"; echo \"$PATH\"; exit 7";
  auto r = base::process::run({.argv = {"/bin/sh", script.string(), work.string(), "/bin/sh", "-c", probe, "zero",
                                        "two words", "", "$HOME"},
                               .env_set = {{"CLAUDECODE", "1"}, {"HOME", "/home/tester"}}},
                              std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status.code, 7) << r->err;
  const auto lines = outputLines(r->out);
  ASSERT_EQ(lines.size(), 4u) << r->out;
  EXPECT_EQ(std::filesystem::path(lines[0]), std::filesystem::canonical(work));
  EXPECT_EQ(lines[1], "two words||$HOME|");
  EXPECT_EQ(lines[2], "unset");
  EXPECT_TRUE(lines[3].starts_with("/home/tester/.local/bin:/home/tester/.claude/local:")) << lines[3];

  // A working folder that does not exist leaves the program where the runner started.
  auto stay = base::process::run({.argv = {"/bin/sh", script.string(), (dir.path() / "gone").string(), "pwd"},
                                  .cwd = dir.path()},
                                 std::chrono::seconds(30));
  ASSERT_TRUE(stay);
  EXPECT_EQ(std::filesystem::path(outputLines(stay->out).at(0)), std::filesystem::canonical(dir.path()));
}

// The discovery program, run by the real shell, names what it finds and skips the rest.
TEST(SandboxRunner, DiscoveryProgramFindsInstalledPrograms) {
  auto r = base::process::run({.argv = {"/bin/sh", "-c", ACPSandboxRunner::discoveryProgram(), "discover", "sh",
                                        "velinto-no-such-program", "env"}},
                              std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message;
  const auto found = ACPSandboxRunner::parseDiscoveryOutput(r->out);
  ASSERT_EQ(found.size(), 2u) << r->out;
  for (const char* name : {"sh", "env"}) {
    SCOPED_TRACE(name);
    const auto want = base::process::find_program(name, std::getenv("PATH"));
    ASSERT_TRUE(want);
    EXPECT_EQ(std::filesystem::path(found.at(name)), *want);
  }
}

// HOME wins; without it the user database answers, as getent reads it.
TEST(SandboxRunner, RealHomeFollowsTheEnvironmentThenTheUserDatabase) {
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", "/srv/someone", 1);
  auto home = ACPSandboxRunner::realHomeURL();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, "/srv/someone");
  EXPECT_FALSE(home->scoped);

  ::unsetenv("HOME");
  auto fallback = ACPSandboxRunner::realHomeURL();
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);
  auto entry = base::process::run({.argv = {"/bin/sh", "-c", "getent passwd \"$(id -u)\" | cut -d: -f6"}},
                                  std::chrono::seconds(30));
  ASSERT_TRUE(entry);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->path, outputLines(entry->out).at(0));
}

TEST(SandboxRunner, DiscoveryOutputParses) {
  const auto found = ACPSandboxRunner::parseDiscoveryOutput(
      "claude\t/home/u/.local/bin/claude\nnoTab\n\ncodex\t/opt/a\tb\ncodex\t/usr/bin/codex\n");
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"claude", "/home/u/.local/bin/claude"},
                                                       {"codex", "/usr/bin/codex"}}));
  EXPECT_EQ(ACPSandboxRunner::parseDiscoveryOutput("x\t/a\tb").at("x"), "/a\tb");
}

}  // namespace
}  // namespace velinto::agents
