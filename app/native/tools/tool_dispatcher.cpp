#include "tool_dispatcher.hpp"

#include <map>
#include <mutex>
#include <string_view>

#include "app/command/command_failure.hpp"
#include "path_guard.hpp"
#include "tool_branches.hpp"

namespace velinto::native {
namespace NSR = NativeSessionRuntime;

namespace {

using Branch = std::string (*)(const tools::ToolCall&);

struct Route {
  std::string_view name;
  Branch branch;
};

// The native tools, tested in this order after the window-control names; the first exact
// match wins. Forwarded tools (see kForwardedNames) are served by other parts of the app.
constexpr Route kRoutes[] = {
    {"task_handoff", &tools::taskHandoffTool},
    {"obs_recall", &tools::obsRecallTool},
    {"tool_load", &tools::toolLoadTool},
    {"read", &tools::readTool}, {"write", &tools::writeTool}, {"edit", &tools::editTool},
    {"ls", &tools::lsTool},     {"bash", &tools::bashTool},   {"grep", &tools::grepTool},
    {"find", &tools::findTool},
    {"memory_search", &tools::memorySearchTool},
    {"memory_add", &tools::memoryAddTool},
    {"memory_replace", &tools::memoryReplaceTool},
    {"memory_remove", &tools::memoryRemoveTool},
    {"skill_find", &tools::skillFindTool},
    {"skill_get", &tools::skillGetTool},
    {"gpu_lock_status", &tools::gpuLockStatusTool},
    {"gpu_lock_run", &tools::gpuLockRunTool},
    {"sessions_list", &tools::sessionsListTool},
    {"session_messages", &tools::sessionMessagesTool},
    {"session_send", &tools::sessionSendTool},
    {"session_reply", &tools::sessionReplyTool},
};

constexpr std::string_view kAppControlNames[] = {
    "velinto_list_surfaces",  "velinto_read_surface",    "velinto_send_to_surface", "velinto_new_surface",
    "velinto_close_surfaces", "velinto_migrate_surfaces", "velinto_rename_surface",  "velinto_gpu_queue",
};
constexpr std::string_view kForwardedNames[] = {"web_fetch", "safari_actions", "subagent"};

std::mutex& routesLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, ForwardedTool>& forwardedRoutes() {
  static std::map<std::string, ForwardedTool> routes;
  return routes;
}

ForwardedTool forwarded(const std::string& route) {
  std::lock_guard hold(routesLock());
  auto it = forwardedRoutes().find(route);
  return it == forwardedRoutes().end() ? ForwardedTool{} : it->second;
}

ToolResult unsupported(const std::string& name) { return {"Unsupported tool " + name, true}; }

ToolResult forward(const ForwardedTool& tool, const std::string& name, const kc::Json& arguments,
                   const ToolCallContext& call, const std::filesystem::path& base) {
  if (!tool) return unsupported(name);
  ToolCallContext atBase = call;
  atBase.cwd = base;
  return tool(name, kc::write_json(arguments), atBase);
}

std::filesystem::path baseDirectory(const std::filesystem::path& cwd) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(cwd, ec);
  return NSR::standardized(ec ? cwd : resolved);
}

}  // namespace

bool NSR::isAppControlTool(const std::string& name) {
  for (auto n : kAppControlNames) {
    if (n == name) return true;
  }
  return false;
}

void NSR::setForwardedTool(const std::string& route, ForwardedTool tool) {
  std::lock_guard hold(routesLock());
  if (tool) forwardedRoutes()[route] = std::move(tool);
  else forwardedRoutes().erase(route);
}

ToolResult NSR::executeTool(const std::string& name, const kc::Json& arguments, const ToolCallContext& call) {
  const kc::Json args = arguments.is_object() ? arguments : kc::Json::object();
  try {
    const std::filesystem::path base = baseDirectory(call.cwd);
    if (isAppControlTool(name)) return forward(forwarded("app_control"), name, args, call, base);
    for (auto n : kForwardedNames) {
      if (n == name) return forward(forwarded(name), name, args, call, base);
    }
    for (const Route& route : kRoutes) {
      if (route.name == name) return {route.branch(tools::ToolCall{args, call, base}), false};
    }
    if (name.rfind("mcp__", 0) == 0) return forward(forwarded("mcp"), name, args, call, base);
    return unsupported(name);
  } catch (const command::CommandCancelled&) {
    // Cancellation raised while the call is not cancelled is an ordinary failure.
    if (call.cancel.cancelled()) throw;
    return {command::CommandCancelled().what(), true};
  } catch (const std::exception& e) {
    return {e.what(), true};
  }
}

}  // namespace velinto::native
