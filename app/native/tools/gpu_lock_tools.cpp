// gpu_lock_status and gpu_lock_run: the GPU lock as the native core reads it, and a shell
// command run under kestrum-gpu-lock (or directly, for a CPU-only build).
#include <memory>

#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "kestrumcore.h"
#include "json_text.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
using command::CommandFailure;

namespace {
constexpr std::size_t kGpuOutputCap = 51200;
}

std::string gpuLockStatusTool(const ToolCall&) {
  std::unique_ptr<char, void (*)(char*)> reply(kc_gpu_lock_status_json(nullptr), kc_free);
  if (!reply) throw CommandFailure("GPU lock status failed: the native core gave no answer");
  kc::Json status;
  std::string error;
  if (!kc::parse_json(reply.get(), status, error) || !status.is_object()) {
    throw CommandFailure("GPU lock status failed: " + error);
  }
  if (const kc::Json* ok = status.find("ok"); ok && ok->is_bool() && !ok->is_true()) {
    throw CommandFailure("GPU lock status failed: " + kc::string_field(*status.find("error"), "message", "unknown error"));
  }
  kc::Json document = kc::Json::object();
  for (const char* key : {"locked", "lock_path", "holder_pid", "process_name", "active_pid", "active_process_name",
                          "acquired_at", "held_seconds", "holder_cpu_seconds", "competing_consumers"}) {
    const kc::Json* value = status.find(key);
    document.put(key, value ? *value : kc::Json());
  }
  if (!document.find("locked")->is_bool() || !document.find("competing_consumers")->is_array()) {
    throw CommandFailure("GPU lock status failed: the status is incomplete");
  }
  return prettySortedJson(document);
}

std::string gpuLockRunTool(const ToolCall& call) {
  auto commandLine = stringArgument(call.args, "command");
  if (!commandLine || trimmedText(*commandLine).empty()) throw CommandFailure("gpu_lock_run requires a non-empty command.");
  const std::int64_t timeout = clampedInteger(call.args, "timeout", 300, 1, 3600);
  std::filesystem::path program = "/bin/sh";
  std::vector<std::string> arguments{"-c", *commandLine};
  if (kc_shell_is_pure_cpu_build(commandLine->c_str()) == 0) {
    program = command::locate("kestrum-gpu-lock");
    arguments.insert(arguments.begin(), {"run", "--", "/bin/sh"});
  }
  // Model-chosen commands never see the cloud session token.
  const std::string out = command::run(program, arguments,
                                       {.timeout = static_cast<double>(timeout),
                                        .agentDir = call.context.agentDir,
                                        .briselBind = call.context.briselBind,
                                        .quenchetDir = call.context.quenchetDir,
                                        .workingDirectory = call.base,
                                        .maxOutputBytes = kGpuOutputCap + 1,
                                        .allowTruncation = true,
                                        .cloudToken = command::CloudToken::exclude,
                                        .cancel = call.context.cancel});
  std::string text = lossyPrefix(out, kGpuOutputCap);
  if (out.size() > kGpuOutputCap) text += "\n[Output truncated at 50 KB.]";
  return text;
}

}  // namespace velinto::native::tools
