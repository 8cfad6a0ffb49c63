// The bash tool running real /bin/sh (dash) children, with the fake rtk on the search path.
#include "app/command/agent_environment.hpp"
#include "base/log.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;

class NativeToolsBash : public ToolsTest {
 protected:
  std::string bash(const std::string& command) {
    kc::Json args = kc::Json::object();
    args.put("command", kc::Json::string_value(command));
    ToolResult r = NativeSessionRuntime::executeTool("bash", args, context_);
    return r.isError ? "error: " + r.text : r.text;
  }
  fs::path rtkLog_ = root_.path() / "rtk.log";
  ScopedEnv log_{"FAKE_RTK_LOG", rtkLog_.string()};
};

TEST_F(NativeToolsBash, OutputCapAndExitRules) {
  const std::string cap(51200, 'a');
  const struct {
    const char* name;
    std::string command, want;
  } kCases[] = {
      {"blanks only", "   ", ""},
      {"exactly the cap", "head -c 51200 /dev/zero | tr '\\0' a", cap},
      {"one byte over", "head -c 51201 /dev/zero | tr '\\0' a", cap + "\n[Output truncated at 50 KB.]"},
      {"stderr only", "echo oops >&2", ""},
      {"runs in the workspace", "pwd", workspace_.string() + "\n"},
      {"missing command", "", "error: bash requires command."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bash(c.command), c.want);
  }
  const std::string failed = bash("echo nothing found >&2; exit 1");
  EXPECT_EQ(failed.rfind("error: sh exited with status 1: nothing found", 0), 0u) << failed;
}

TEST_F(NativeToolsBash, RecursiveGrepGuard) {
  const std::string blocked = bash("grep -r needle .");
  EXPECT_EQ(blocked.rfind("error: Blocked unguarded recursive grep (grep -r needle .) in bash", 0), 0u) << blocked;
  EXPECT_EQ(bash("grep -r --exclude-dir=node_modules needle . || true"), "");
  ScopedEnv allow("PI_ALLOW_RECURSIVE_GREP", "1");
  EXPECT_EQ(bash("grep -r needle . || true"), "");
}

TEST_F(NativeToolsBash, RtkRewriteRules) {
  {
    ScopedEnv rewrite("FAKE_RTK_REWRITE", "echo rewritten");
    const fs::path log = root_.path() / "app.log";
    ASSERT_TRUE(base::log::to_file(log));
    EXPECT_EQ(bash("echo original"), "rewritten\n");
    base::log::to_stderr();
    const std::string logged = base::testing::read_file(log);
    EXPECT_NE(logged.find("echo original"), std::string::npos) << logged;
    EXPECT_NE(logged.find("echo rewritten"), std::string::npos) << logged;
    EXPECT_EQ(base::testing::read_file(rtkLog_), "rewrite -- echo original\n");
    fs::remove(rtkLog_);
    EXPECT_EQ(bash("RTK_DISABLED=1 echo kept"), "kept\n");
    EXPECT_FALSE(fs::exists(rtkLog_)) << "a command that disables rtk was offered to it";
    ScopedEnv disabled("RTK_DISABLED", "yes");
    EXPECT_EQ(bash("echo original"), "rewritten\n");
    ScopedEnv off("RTK_DISABLED", "true");
    EXPECT_EQ(bash("echo original"), "original\n");
  }
  {
    ScopedEnv same("FAKE_RTK_REWRITE", "echo  same");
    EXPECT_EQ(bash("  echo  same  "), "same\n");
    ScopedEnv failing("FAKE_RTK_STATUS", "4");
    ScopedEnv other("FAKE_RTK_REWRITE", "echo other");
    EXPECT_EQ(bash("echo mine"), "mine\n");
  }
}

TEST_F(NativeToolsBash, ShellNeverSeesTheCloudToken) {
  command::setAgentCloudTokenSource([] { return std::optional<std::string>("cloud-secret"); });
  EXPECT_EQ(bash("echo \"[$KESTRUM_CLOUD_TOKEN]\""), "[]\n");
  command::setAgentCloudTokenSource({});
}

TEST_F(NativeToolsBash, TimesOutAfterFifteenSeconds) {
  const auto started = std::chrono::steady_clock::now();
  const std::string out = bash("sleep 20");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.rfind("error: sh timed out", 0), 0u) << out;
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(19));
}

}  // namespace
}  // namespace velinto::native::testing
