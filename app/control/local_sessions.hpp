// Messages between agent sessions on this machine: per-session inbox folders under the
// Pi agent's state folder, the session registry beside them, and the three messaging
// tools the workspace MCP server offers (sessions_list, session_send, session_reply).
// velinto-rt and the native tools read and write the same files; every message file is
// written whole and replaced atomically, so a reader never sees half of one.
//
//   auto inbox = LocalSessions::inboxDirectory(sessionId, std::nullopt);   // .../session-inbox/<sha256>
//   if (auto block = LocalSessions::drainQueuedInboxMessages(id, agentDir)) addToConversation(*block);
//
// `agentDir` everywhere: none or empty is the default root (~/.pi/agent/state); the
// workspace tools always use the default root, tests point it elsewhere.
#pragma once

#include "app/control/control_server.hpp"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace velinto::control::LocalSessions {

using AgentDir = std::optional<std::string>;

std::filesystem::path piStateRoot(const AgentDir& agentDir);
// The state root's "session-inbox/<64 lower-case hex digits of SHA-256(id)>".
std::filesystem::path inboxDirectory(const std::string& sessionId, const AgentDir& agentDir);

// The pid of the inbox's "endpoint.json" answers signal 0 (or refuses it for want of
// permission: the process exists).
bool isSessionOnline(const std::string& sessionId, const AgentDir& agentDir);

// The registry's "sessions" map; empty when the file is missing or malformed. Never throws.
std::map<std::string, boost::json::object> loadSessionRegistry(const AgentDir& agentDir);

// (session id, slug) of the session whose slug, or id, matches case-insensitively after
// trimming; none when nothing matches or the needle is blank.
std::optional<std::pair<std::string, std::string>> resolveSessionBySlug(const std::string& slugOrId,
                                                                        const AgentDir& agentDir);

// The tool bodies. The arguments are the call's JSON object.
ToolResult listLocalSessions(bool onlineOnly, const AgentDir& agentDir = std::nullopt);
ToolResult sendLocalSessionMessage(const boost::json::object& arguments, const std::optional<std::string>& fromSessionId,
                                   const std::string& fromSessionTitle, const AgentDir& agentDir = std::nullopt);
ToolResult replyLocalSessionMessage(const boost::json::object& arguments,
                                    const std::optional<std::string>& defaultSessionId,
                                    const AgentDir& agentDir = std::nullopt);

// Marks every queued message of the session's inbox delivered and returns their texts as
// one "<incoming_session_messages>" block, oldest first, each line naming the message id
// and its sender; none when nothing with text was queued. Never throws.
std::optional<std::string> drainQueuedInboxMessages(const std::string& sessionId, const AgentDir& agentDir);

}  // namespace velinto::control::LocalSessions
