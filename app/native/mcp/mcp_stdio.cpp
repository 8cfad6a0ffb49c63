#include <cstdlib>

#include "app/command/command_failure.hpp"
#include "app/command/search_paths.hpp"
#include "base/process.hpp"
#include "mcp_transports.hpp"

namespace velinto::native::mcp {
namespace {

using command::CommandFailure;
using Clock = std::chrono::steady_clock;

base::process::Options launchOptions(const settings::MCPServerEntry& entry) {
  base::process::Options o;
  const std::string& home = command::userHomePath();
  if (entry.command.find('/') != std::string::npos) {
    std::string program = entry.command;
    if (program.rfind('~', 0) == 0) program = home + program.substr(1);
    o.argv.push_back(program);
    o.argv.insert(o.argv.end(), entry.args.begin(), entry.args.end());
  } else {
    o.argv = {"/usr/bin/env", entry.command};
    o.argv.insert(o.argv.end(), entry.args.begin(), entry.args.end());
  }
  const char* appPath = std::getenv("PATH");
  o.env_set["PATH"] = home + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:" + (appPath ? appPath : "/usr/bin:/bin");
  for (const auto& [name, value] : entry.env) o.env_set[name] = expandEnvVars(value);
  o.stdin_mode = base::process::Stdio::pipe;
  o.stdout_mode = base::process::Stdio::pipe;
  o.stderr_mode = base::process::Stdio::null;
  return o;
}

}  // namespace

std::string runStdioExchange(const settings::MCPServerEntry& entry, const std::string& requestLine, int expectId,
                             std::chrono::milliseconds deadline) {
  if (entry.command.empty()) throw CommandFailure("MCP server '" + entry.name + "' has no command.");
  const std::string input = initializeMessage() + "\n" + initializedNotification() + "\n" + requestLine + "\n";
  auto child = base::process::spawn(launchOptions(entry));
  if (!child) throw CommandFailure("Could not start MCP server '" + entry.name + "': " + child.error().message + ".");
  // A server that already exited cannot take the messages: that reads like the end of its
  // output, and the exchange ends with the timeout sentence below.
  (void)child->write_stdin(input);
  child->close_stdin();

  const auto until = Clock::now() + deadline;
  std::string buffer;
  size_t scanFrom = 0;  // lines before this offset were whole when last looked at
  std::optional<std::string> reply;
  while (!reply) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    const size_t before = buffer.size();
    auto open = child->read_output(left, [&](base::process::Stream, std::string_view piece) { buffer.append(piece); });
    if (buffer.size() > before) {
      reply = extractRPCMessage(std::string_view(buffer).substr(scanFrom), expectId);
      if (auto nl = buffer.rfind('\n'); nl != std::string::npos) scanFrom = nl + 1;
    }
    if (!open || !*open) break;  // output ended
  }
  if (!child->try_wait()) child->terminate(std::chrono::milliseconds(500));
  if (!reply) reply = extractRPCMessage(buffer, expectId);
  if (!reply) throw CommandFailure("Timed out waiting for stdio MCP server '" + entry.command + "'.");
  return *reply;
}

std::vector<RawTool> listStdioTools(const settings::MCPServerEntry& entry) {
  return readToolsPage(runStdioExchange(entry, listToolsMessage(std::nullopt), 2)).tools;
}

ToolResult callStdioTool(const settings::MCPServerEntry& entry, const std::string& toolName,
                         const std::string& argumentsJson) {
  return parseToolCallResult(runStdioExchange(entry, callToolMessage(toolName, argumentsJson), 3), entry.name);
}

}  // namespace velinto::native::mcp
