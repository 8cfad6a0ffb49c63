#include "native_work_guidance.hpp"

#include "app/native/tools/work_tools.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velinto::control {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The role of a session's identity: its registry row when that has a slug, or the row of
// the thread a backend key belongs to.
std::optional<std::string> identityRole(const std::string& sessionId, const std::string& agentDir, bool& found) {
  found = false;
  std::ifstream in(fs::path(agentDir) / "state/pi-sessions.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(bytes.str(), ec);
  const auto* root = ec ? nullptr : doc.if_object();
  if (!root) return std::nullopt;
  const auto* version = root->if_contains("version");
  if (!version || !version->is_int64() || version->as_int64() != 1) return std::nullopt;
  const auto* sessions = root->if_contains("sessions");
  if (!sessions || !sessions->is_object()) return std::nullopt;
  auto rowOf = [&](std::string_view key) -> const json::object* {
    const auto* row = sessions->as_object().if_contains(key);
    if (!row || !row->is_object()) return nullptr;
    const auto* slug = row->as_object().if_contains("slug");
    return slug && slug->is_string() ? &row->as_object() : nullptr;
  };
  const json::object* row = rowOf(sessionId);
  if (!row) {
    const auto* backends = root->if_contains("backends");
    const auto* backend = backends && backends->is_object() ? backends->as_object().if_contains(sessionId) : nullptr;
    const auto* thread = backend && backend->is_object() ? backend->as_object().if_contains("thread_id") : nullptr;
    if (thread && thread->is_string() && thread->as_string() != sessionId) row = rowOf(thread->as_string());
  }
  if (!row) return std::nullopt;
  found = true;
  const auto* role = row->if_contains("role");
  if (!role || !role->is_string()) return std::nullopt;
  return std::string(role->as_string());
}

bool roleIsSupervisor(const std::optional<std::string>& role) {
  if (!role) return false;
  std::string r = *role;
  const auto first = r.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  r = r.substr(first, r.find_last_not_of(" \t\r\n") - first + 1);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r == "supervisor" || r.starts_with("sup");
}

}  // namespace

bool SupervisorRole::isSupervisor(const std::optional<std::string>& sessionId, const std::string& agentDir) {
  if (!sessionId || sessionId->empty()) return false;
  bool found = false;
  const auto role = identityRole(*sessionId, agentDir, found);
  return found && roleIsSupervisor(role);
}

const char* const NativeWorkGuidance::kReminder =
    "Multi-step work: set the goal with create_goal (load it with tool_load), add each result-centred task with "
    "todo_update before starting it, keep its lane current (todo, in_progress, test, done), keep checks in its notes "
    "and attach verification when it is done.";

const char* const NativeWorkGuidance::kWorkPractice =
    "<work_practice>\n"
    "Keep the owner's goal and remaining work visible with get_goal and todo_update (create_goal and update_goal load "
    "with tool_load).\n"
    "- Goals and task titles name real delivered results: a usable feature, a repaired behaviour, a concrete output. "
    "Never steps of your own process.\n"
    "- Implementation steps, checks, reviews and coordination go in the task's notes, not in separate tasks. Keep one "
    "task from implementation to delivery.\n"
    "- Add a task before starting it and keep its lane current: todo, in_progress, test, done.\n"
    "- done needs a verification receipt in the same call: method (command, test, manual or parity_audit) with the "
    "command, an output snippet or the files checked.\n"
    "- When work fails, leave the task with its evidence instead of deleting it.\n"
    "</work_practice>";

const char* const NativeWorkGuidance::kSupervisor =
    "\n\n<velinto_supervisor>\n"
    "You are the supervisor of this Velinto window: one control center over every open tab, whatever runs behind it "
    "(Velinto, Pi, Claude, Codex, Antigravity, OpenCode, terminals, tabs mirrored from zuzi).\n"
    "Use the velinto_* tools to see the tabs and their state, read what they said, message or steer them, open a tab "
    "in the right workspace, close finished tabs and move conversations to another agent.\n"
    "Keep this session to supervising. When the user asks you for specialised work (coding, research, writing, "
    "analysis), tell them the supervisor works best kept to directing, and offer to open a dedicated tab in the right "
    "workspace or to steer an existing tab that fits. Do it once they agree.\n"
    "</velinto_supervisor>";

std::string NativeWorkGuidance::text(const fs::path& journal, const std::optional<std::string>& sessionId,
                                     const std::string& agentDir, bool allowSubagent) {
  std::string out = kReminder;
  try {
    const kc::Json work = native::NativeSessionRuntime::foldWork(journal);
    const kc::Json* goal = work.find("goal");
    const kc::Json* todos = work.find("todos");
    if ((goal && !goal->is_null()) || (todos && todos->is_array() && !todos->items.empty())) out = kWorkPractice;
  } catch (const std::exception&) {
  }
  if (allowSubagent && SupervisorRole::isSupervisor(sessionId, agentDir)) out += kSupervisor;
  return out;
}

}  // namespace velinto::control
