// Records, the line framer, text cutting and the sandbox runner's Linux answers.
#include <gtest/gtest.h>

#include "app/agents/agent_events.hpp"
#include "app/agents/json_read.hpp"
#include "app/agents/line_framer.hpp"
#include "app/agents/sandbox_runner.hpp"
#include "app/agents/text_util.hpp"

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

TEST(SandboxRunner, NeverSandboxedHere) {
  EXPECT_FALSE(ACPSandboxRunner::isSandboxed());
  EXPECT_FALSE(ACPSandboxRunner::hasInstalledRunner());
  EXPECT_FALSE(ACPSandboxRunner::installRunnerWithSavePanel());
  EXPECT_TRUE(ACPSandboxRunner::discoverExecutablesViaRunner({"claude", "codex"}).empty());
  auto home = ACPSandboxRunner::realHomeURL();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->scoped);
  EXPECT_FALSE(home->path.empty());
}

TEST(SandboxRunner, DiscoveryOutputParses) {
  const auto found = ACPSandboxRunner::parseDiscoveryOutput(
      "claude\t/home/u/.local/bin/claude\nnoTab\n\ncodex\t/opt/a\tb\ncodex\t/usr/bin/codex\n");
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"claude", "/home/u/.local/bin/claude"},
                                                       {"codex", "/usr/bin/codex"}}));
  EXPECT_EQ(ACPSandboxRunner::parseDiscoveryOutput("x\t/a\tb").at("x"), "/a\tb");
  const std::string script = ACPSandboxRunner::runnerScript();
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 16);
  EXPECT_TRUE(script.ends_with("exec \"$EXEC_BIN\" \"$@\""));
}

}  // namespace
}  // namespace velinto::agents
