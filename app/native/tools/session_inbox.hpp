// The session registry as the native tools read it, and the per-session inboxes they
// write: "state/pi-sessions.json" and "state/session-inbox/<sha256 of the id>/" under the
// agent root, the same files velinto-rt reads and writes. The inbox's "mutation.lock" is
// taken with velinto-rt's own lock code, so both speak one protocol (link-published
// owner record with pid, token, start time and pid namespace; a provably dead holder is
// reclaimed once under a guard).
//
//   auto inbox = NativeSessionRuntime::sessionInboxDirectory(sessionId, agentDir);
//   NativeSessionRuntime::withInboxLock(inbox, [&] { writeMessage(inbox); });
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace velinto::native::NativeSessionRuntime {

std::filesystem::path sessionRegistryPath(const std::optional<std::string>& agentDir);

// The slug rule: 2 to 4 pieces of [a-z0-9]+ joined by "-".
bool validSlug(const std::string& slug);

// The registry's "sessions" (id, entry) after the root check; entries unchecked. A
// missing file gives none. Throws CommandFailure "Invalid session registry at PATH.", or
// the read or parse failure.
std::vector<std::pair<std::string, kc::Json>> loadValidatedSessionRegistry(const std::optional<std::string>& agentDir);

// The id of the one session that owns `slug` (exact), after checking every entry.
// Throws CommandFailure with the registry's messages ("No session owns slug S.",
// "Multiple sessions own slug S: IDS. Rename ...", "Invalid session registry ...").
std::string resolveSessionSlug(const std::string& slug, const std::optional<std::string>& agentDir);

// Where the inbox of `sessionId` lives; creates and checks nothing.
std::filesystem::path sessionInboxPath(const std::string& sessionId, const std::optional<std::string>& agentDir);

// The inbox folder of `sessionId`, with "messages" and "awaited", created 0700 when
// missing and checked. Throws CommandFailure "Session inbox at PATH must be an owned 0700
// directory." or the file system's error.
std::filesystem::path sessionInboxDirectory(const std::string& sessionId, const std::optional<std::string>& agentDir);

// Runs `body` while holding the inbox's "mutation.lock" (waiting up to 3 s). Throws
// CommandFailure "Session inbox lock is busy at PATH.", "Abandoned session inbox lock at
// PATH (dead PID N); inspect before removing.", "Could not acquire session inbox lock:
// REASON." before the body runs; the body's own failure after the lock is released.
void withInboxLock(const std::filesystem::path& inboxDir, const std::function<void()>& body);

}  // namespace velinto::native::NativeSessionRuntime
