// Routing by exact name, the error rule and cancellation, through the real dispatcher.
#include <thread>

#include "app/command/command_failure.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace NSR = NativeSessionRuntime;

using NativeToolsDispatcher = ToolsTest;

TEST_F(NativeToolsDispatcher, NamesMatchExactly) {
  const struct {
    const char* name;
    std::string tool, args, want;
  } kCases[] = {
      {"capitals", "READ", "{}", "error: Unsupported tool READ"},
      {"trailing blank", "read ", "{}", "error: Unsupported tool read "},
      {"work tool", "get_goal", "{}", "error: Unsupported tool get_goal"},
      {"arguments not an object", "read", "[1,2]", "error: read requires path."},
      {"null path", "read", R"({"path":null})", "error: read requires path."},
      {"mcp with no client", "mcp__everything__echo", "{}", "error: Unsupported tool mcp__everything__echo"},
      {"forwarded with no route", "web_fetch", "{}", "error: Unsupported tool web_fetch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.tool, c.args), c.want);
  }
}

TEST_F(NativeToolsDispatcher, ForwardedRoutesGetArgumentsAndBaseFolder) {
  std::string seen;
  NSR::setForwardedTool("app_control", [&](const std::string& name, const std::string& json, const ToolCallContext& c) {
    seen = name + " " + json + " " + c.cwd.string();
    return ToolResult{"refused by control", true};
  });
  NSR::setForwardedTool("mcp", [](const std::string& name, const std::string&, const ToolCallContext&) -> ToolResult {
    if (name == "mcp__") throw command::CommandFailure("MCP server is not connected.");
    throw command::CommandCancelled();  // not cancelled by the caller: an ordinary failure
  });
  std::filesystem::create_directory_symlink(workspace_, home_ / "link");
  context_.cwd = home_ / "link/.";
  EXPECT_EQ(run("velinto_gpu_queue", R"({"a":1})"), "error: refused by control");
  EXPECT_EQ(seen, "velinto_gpu_queue {\"a\":1} " + workspace_.string());
  EXPECT_EQ(run("mcp__", "{}"), "error: MCP server is not connected.");
  EXPECT_EQ(run("mcp__x__y", "{}"), "error: The command was cancelled.");
  NSR::setForwardedTool("app_control", {});
  NSR::setForwardedTool("mcp", {});
  EXPECT_EQ(run("velinto_gpu_queue", "{}"), "error: Unsupported tool velinto_gpu_queue");
}

TEST_F(NativeToolsDispatcher, CancellationEndsTheChildAndIsRethrown) {
  const auto marker = workspace_ / "finished";
  std::thread canceller([token = context_.cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(call("bash", R"({"command":"sleep 3; touch finished"})"), command::CommandCancelled);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the shell's process group outlived the cancellation";
  // A validation failure while cancelled is still an ordinary result.
  EXPECT_EQ(run("read", "{}"), "error: read requires path.");
}

}  // namespace
}  // namespace velinto::native::testing
