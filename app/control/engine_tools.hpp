// The engine tools of the workspace MCP server: skill search and read, memory search and
// store, and search of past sessions, each one run of the engine's `brisel` command line
// (the skill tools run it once more first for a skills context), plus the three local
// session messaging tools (local_sessions.hpp). Stateless: every call starts and waits for
// its own processes, so it blocks its thread; the server runs calls off its main executor.
//
//   if (EngineTools::handlesTool(name))
//     ToolResult r = EngineTools::executeTool(name, argumentsJson, context.cwd, sessionId, title);
//
// A successful brisel call answers brisel's own standard output, unchanged.
#pragma once

#include "app/control/control_server.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velinto::control::EngineTools {

// The eight tools' catalogue (JSON array text), in a fixed order.
std::string toolDefinitionsJson();

// True exactly for the eight tool names.
bool handlesTool(std::string_view name);

// Runs one tool. `cwd` is the served tab's folder (empty: the home folder);
// `sessionId` the served tab's agent session (the sender of session_send and the owner
// session_reply falls back to); `surfaceTitle` names the sender. `messagingAgentDir` is
// none in the app (the default session state root); tests point it at their own folder.
ToolResult executeTool(const std::string& name, std::string_view argumentsJson, const std::string& cwd,
                       const std::optional<std::string>& sessionId, const std::string& surfaceTitle,
                       const std::optional<std::string>& messagingAgentDir = std::nullopt);

}  // namespace velinto::control::EngineTools
