// task_handoff: durable task decisions through brisel's handoff verb, on the profile's own
// store in its agent folder.
#include "app/command/agent_environment.hpp"
#include "app/command/command_runner.hpp"
#include "app/command/search_paths.hpp"
#include "base/xdg.hpp"
#include "session_paths.hpp"
#include "tool_arguments.hpp"
#include "tool_branches.hpp"

namespace velinto::native::tools {
namespace fs = std::filesystem;
using command::CommandFailure;

std::string taskHandoffTool(const ToolCall& call) {
  if (!call.context.sessionId || call.context.sessionId->empty()) throw CommandFailure("task_handoff requires an active session.");
  const std::string request = kc::write_json(call.args);
  fs::path brisel;
  try {
    brisel = command::locate("brisel");
  } catch (const CommandFailure&) {
    throw CommandFailure("Velinto's bundled brisel helper is missing or not executable.");
  }
  std::error_code ec;
  fs::path agent = NativeSessionStore::agentRootURL(call.context.agentDir);
  if (auto canonical = fs::weakly_canonical(agent, ec); !ec) agent = canonical;
  auto environment = command::agentEnvironment(agent.string(), {.briselBind = call.context.briselBind, .quenchetDir = call.context.quenchetDir});
  if (auto home = base::xdg::home_dir()) environment["HOME"] = home->string();
  environment["PI_CODING_AGENT_DIR"] = agent.string();
  environment["PI_DIR"] = agent.string();
  const std::string out = command::run(brisel,
                                       {"--db", (agent / "brisel/brisel.db").string(), "--json", "handoff", "--cwd",
                                        call.base.string(), "--session", *call.context.sessionId, "--request-json", "-"},
                                       {.timeout = 15,
                                        .workingDirectory = call.base,
                                        .maxOutputBytes = 4194304,
                                        .stdinData = request,
                                        .environment = environment,
                                        .cancel = call.context.cancel});
  kc::Json answer;
  std::string error;
  const bool valid = kc::parse_json(out, answer, error) && answer.is_object() && answer.find("task") &&
                     answer.find("task")->is_string() && answer.find("decisions") && answer.find("decisions")->is_array();
  if (!valid) throw CommandFailure("Bundled brisel returned an invalid task handoff response.");
  std::string text = lossyPrefix(out, out.size());
  const auto first = text.find_first_not_of("\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of("\r\n") - first + 1);
}

}  // namespace velinto::native::tools
