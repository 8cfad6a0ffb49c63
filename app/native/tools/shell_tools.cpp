// bash: one shell command in the session's folder, with the recursive-grep guard and the
// optional `rtk` rewrite of the command line.
#include "app/command/agent_environment.hpp"
#include "app/command/command_runner.hpp"
#include "app/command/grep_guard.hpp"
#include "app/command/search_paths.hpp"
#include "base/log.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
using command::CommandFailure;

namespace {

constexpr std::size_t kShellCap = 51200;

// The command `rtk` would rather run, or none to run the command as received.
std::optional<std::string> rtkRewrite(const std::string& commandLine, const ToolCall& call) {
  std::filesystem::path rtk;
  try {
    rtk = command::locate("rtk");
  } catch (const CommandFailure&) {
    return std::nullopt;
  }
  std::string out;
  try {
    out = command::run(rtk, {"rewrite", "--", commandLine},
                       {.timeout = 2,
                        .agentDir = call.context.agentDir,
                        .briselBind = call.context.briselBind,
                        .quenchetDir = call.context.quenchetDir,
                        .workingDirectory = call.base,
                        .maxOutputBytes = 65536,
                        .acceptedStatuses = {0, 3},
                        .cloudToken = command::CloudToken::exclude,
                        .cancel = call.context.cancel});
  } catch (const command::CommandCancelled&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // a failing rewriter never stops the command
  }
  const std::string rewritten = trimmedText(lossyPrefix(out, out.size()));
  if (rewritten.empty() || rewritten == trimmedText(commandLine)) return std::nullopt;
  return rewritten;
}

}  // namespace

std::string bashTool(const ToolCall& call) {
  auto commandLine = nonEmptyString(call.args, "command");
  if (!commandLine) throw CommandFailure("bash requires command.");
  const auto environment = command::agentEnvironment(
      call.context.agentDir, {.briselBind = call.context.briselBind, .quenchetDir = call.context.quenchetDir});
  if (auto segment = command::findUnguardedRecursiveGrep(*commandLine, environment)) {
    throw CommandFailure("Blocked unguarded recursive grep (" + *segment +
                         ") in bash because it traverses .gitignore'd build and cache directories. Use `rg` or the "
                         "built-in `grep` tool instead, or pass explicit `--exclude-dir=...` if recursive grep is required.");
  }
  const auto disabled = environment.find("RTK_DISABLED");
  const bool rtkOff = disabled != environment.end() && (disabled->second == "1" || disabled->second == "true");
  const std::string trimmed = trimmedText(*commandLine);
  const bool rewritable = !rtkOff && !trimmed.empty() && trimmed.rfind("RTK_DISABLED=", 0) != 0 &&
                          trimmed.rfind("rtk bypass ", 0) != 0 && trimmed.rfind("rtk proxy ", 0) != 0;
  std::string effective = *commandLine;
  if (rewritable) {
    if (auto rewritten = rtkRewrite(*commandLine, call)) {
      base::log::info("bash: rtk rewrote the command " + *commandLine + " to " + *rewritten);
      effective = *rewritten;
    }
  }
  if (call.context.cancel.cancelled()) throw command::CommandCancelled();
  // One byte over the cap tells a cut from output of exactly the cap. Model-chosen
  // commands never see the cloud session token.
  const std::string out = command::run("/bin/sh", {"-c", effective},
                                       {.timeout = 15,
                                        .agentDir = call.context.agentDir,
                                        .briselBind = call.context.briselBind,
                                        .quenchetDir = call.context.quenchetDir,
                                        .workingDirectory = call.base,
                                        .maxOutputBytes = kShellCap + 1,
                                        .allowTruncation = true,
                                        .cloudToken = command::CloudToken::exclude,
                                        .cancel = call.context.cancel});
  std::string text = lossyPrefix(out, kShellCap);
  if (out.size() > kShellCap) text += "\n[Output truncated at 50 KB.]";
  return text;
}

}  // namespace velinto::native::tools
