// memory_search, memory_add, memory_replace and memory_remove: one brisel verb per call,
// whose standard output goes to the model unread.
#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "memory_lookup.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
namespace NSR = NativeSessionRuntime;
using command::CommandFailure;

namespace {

std::string runBrisel(const std::filesystem::path& brisel, const std::vector<std::string>& arguments, const ToolCall& call) {
  const std::string out = command::run(brisel, arguments,
                                       {.timeout = 15,
                                        .agentDir = call.context.agentDir,
                                        .briselBind = call.context.briselBind,
                                        .quenchetDir = call.context.quenchetDir,
                                        .workingDirectory = call.base,
                                        .maxOutputBytes = 4 * 1024 * 1024,
                                        .cancel = call.context.cancel});
  return lossyPrefix(out, out.size());
}

// The trimmed "target", or none when it is absent or not a string.
std::optional<std::string> trimmedTarget(const kc::Json& args) {
  auto target = stringArgument(args, "target");
  if (!target) return std::nullopt;
  return trimmedText(*target);
}

}  // namespace

std::string memorySearchTool(const ToolCall& call) {
  auto query = nonEmptyString(call.args, "query");
  if (!query) throw CommandFailure("memory_search requires query.");
  const std::int64_t limit = clampedInteger(call.args, "limit", 10, 1, 50);
  return runBrisel(command::locate("brisel"), {"recall", "--query", *query, "--limit", std::to_string(limit), "--json"}, call);
}

std::string memoryAddTool(const ToolCall& call) {
  auto content = nonEmptyString(call.args, "content");
  if (!content) throw CommandFailure("memory_add requires content.");
  const std::string category = stringArgument(call.args, "category").value_or("insight");
  const std::string uri = NSR::resolveBriselMemoryURI(stringArgument(call.args, "target"), call.base);
  return runBrisel(command::locate("brisel"), {"remember", uri, *content, "--tag", category, "--json"}, call);
}

std::string memoryReplaceTool(const ToolCall& call) {
  auto newText = stringArgument(call.args, "new_text");
  if (!newText) newText = stringArgument(call.args, "content");
  const std::string replacement = trimmedText(newText.value_or(""));
  if (replacement.empty()) throw CommandFailure("memory_replace requires non-empty new_text (or content).");
  const auto brisel = command::locate("brisel");
  const auto target = trimmedTarget(call.args);
  const std::int64_t id = integerArgument(call.args, "id").value_or(0);
  if (id >= 1 && target && !target->empty()) {
    return runBrisel(brisel,
                     {"memory", "update", "--target", NSR::resolveBriselMemoryURI(target, call.base), "--id",
                      std::to_string(id), "--new", replacement, "--json"},
                     call);
  }
  if (auto oldText = nonEmptyString(call.args, "old_text")) {
    return runBrisel(brisel,
                     {"memory", "update", "--target", NSR::resolveBriselMemoryURI(target, call.base), "--old", *oldText,
                      "--new", replacement, "--json"},
                     call);
  }
  if (id >= 1) {
    auto [uri, content] = NSR::lookupBriselMemoryById(id, target, brisel, call.base, call.context.agentDir,
                                                      call.context.briselBind, call.context.quenchetDir, call.context.cancel);
    return runBrisel(brisel, {"memory", "update", "--target", uri, "--old", content, "--new", replacement, "--json"}, call);
  }
  throw CommandFailure("memory_replace requires old_text or id.");
}

std::string memoryRemoveTool(const ToolCall& call) {
  // brisel is located first: a missing engine is reported before the arguments.
  const auto brisel = command::locate("brisel");
  const auto target = trimmedTarget(call.args);
  const std::int64_t id = integerArgument(call.args, "id").value_or(0);
  if (id >= 1 && target && !target->empty()) {
    return runBrisel(brisel,
                     {"memory", "remove", "--target", NSR::resolveBriselMemoryURI(target, call.base), "--id",
                      std::to_string(id), "--json"},
                     call);
  }
  std::string text;
  for (const char* key : {"old_text", "query", "text"}) {
    if (auto value = stringArgument(call.args, key)) {
      text = *value;
      break;
    }
  }
  if (!text.empty()) {
    return runBrisel(brisel,
                     {"memory", "remove", "--target", NSR::resolveBriselMemoryURI(target, call.base), "--text", text, "--json"},
                     call);
  }
  if (id >= 1) {
    auto [uri, content] = NSR::lookupBriselMemoryById(id, target, brisel, call.base, call.context.agentDir,
                                                      call.context.briselBind, call.context.quenchetDir, call.context.cancel);
    return runBrisel(brisel, {"memory", "remove", "--target", uri, "--text", content, "--json"}, call);
  }
  throw CommandFailure("memory_remove requires old_text, query, or id.");
}

}  // namespace velinto::native::tools
