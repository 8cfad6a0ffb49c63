// The standing guidance a native turn's instructions carry: a one-line reminder to track
// multi-step work, the fuller work-practice block once the session tracks work, and for a
// supervisor session that may start sub-agents, the block that makes it the supervisor
// of the window. Reads the session's journal and its identity record; keeps nothing.
//
//   std::string guidance = NativeWorkGuidance::text(journal, sessionId, agentDir, allowSubagent);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velinto::control {

namespace SupervisorRole {
// The session's identity in the agent folder's session registry has a role that, trimmed
// and lower-cased, is "supervisor" or starts with "sup". Never throws.
bool isSupervisor(const std::optional<std::string>& sessionId, const std::string& agentDir);
}  // namespace SupervisorRole

namespace NativeWorkGuidance {
extern const char* const kReminder;
extern const char* const kWorkPractice;
extern const char* const kSupervisor;  // starts with two line feeds
std::string text(const std::filesystem::path& journal, const std::optional<std::string>& sessionId,
                 const std::string& agentDir, bool allowSubagent);
}  // namespace NativeWorkGuidance

}  // namespace velinto::control
