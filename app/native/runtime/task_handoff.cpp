#include "task_handoff.hpp"

#include "app/command/agent_environment.hpp"
#include "app/command/command_failure.hpp"
#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "base/log.hpp"
#include "base/xdg.hpp"
#include "json/json.hpp"
#include "session_paths.hpp"

namespace velinto::native::NativeTaskHandoff {
namespace fs = std::filesystem;
using command::CommandFailure;

Response call(const std::string& request, const Where& where) {
  fs::path brisel;
  try {
    brisel = command::locate("brisel");
  } catch (const CommandFailure&) {
    throw CommandFailure("Velinto's bundled brisel helper is missing or not executable.");
  }
  std::error_code ec;
  fs::path agent = NativeSessionStore::agentRootURL(where.agentDir);
  if (auto canonical = fs::weakly_canonical(agent, ec); !ec) agent = canonical;
  fs::path cwd = where.cwd;
  if (auto resolved = fs::weakly_canonical(cwd, ec); !ec) cwd = resolved.lexically_normal();
  auto environment = command::agentEnvironment(agent.string(), {.briselBind = where.briselBind, .quenchetDir = where.quenchetDir});
  if (auto home = base::xdg::home_dir()) environment["HOME"] = home->string();
  environment["PI_CODING_AGENT_DIR"] = agent.string();
  environment["PI_DIR"] = agent.string();
  const std::string out = command::run(brisel,
                                       {"--db", (agent / "brisel/brisel.db").string(), "--json", "handoff", "--cwd", cwd.string(),
                                        "--session", where.sessionId, "--request-json", "-"},
                                       {.timeout = 15,
                                        .workingDirectory = cwd,
                                        .maxOutputBytes = 4194304,
                                        .stdinData = request,
                                        .environment = environment,
                                        .cancel = where.cancel});
  kc::Json answer;
  std::string error;
  if (!kc::parse_json(out, answer, error)) throw CommandFailure(error);
  const kc::Json* task = answer.is_object() ? answer.find("task") : nullptr;
  const kc::Json* decisions = answer.is_object() ? answer.find("decisions") : nullptr;
  const bool valid = task && task->is_string() && decisions && decisions->is_array() &&
                     std::all_of(decisions->items.begin(), decisions->items.end(), [](const kc::Json& d) { return d.is_object(); });
  if (!valid) throw CommandFailure("Bundled brisel returned an invalid task handoff response.");
  std::string text;
  kc::append_valid_utf8(text, out);
  const auto first = text.find_first_not_of("\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of("\r\n") - first + 1);
  return {task->text, !decisions->items.empty(), std::move(text)};
}

std::optional<std::string> context(const Where& where) {
  try {
    Response r = call(R"({"action":"read"})", where);
    if (r.hasDecisions) return r.text;
    if (r.task == where.sessionId) return std::nullopt;
    return r.text;
  } catch (const command::CommandCancelled&) {
    throw;
  } catch (const command::CommandExitFailure& e) {
    base::log::warn("Native task handoff context read failed (brisel status " + std::to_string(e.exitCode) +
                    "). Call task_handoff read for diagnostics.");
  } catch (const std::exception& e) {
    base::log::warn(std::string("Native task handoff context read failed (") + typeid(e).name() +
                    "). Call task_handoff read for diagnostics.");
  }
  return std::nullopt;
}

}  // namespace velinto::native::NativeTaskHandoff
