// The two primitives the session messaging tools use on a session's inbox folder: whether
// the session that owns it is running right now, and the private, atomic, durable write
// of one JSON packet file.
//
//   bool online = NativeSessionRuntime::isSessionInboxOnline(inboxDir, sessionId);
//   NativeSessionRuntime::writePrivateInboxJSON(packet, inboxDir / "messages" / (id + ".json"));
#pragma once

#include <filesystem>
#include <string>

#include "json/json.hpp"

namespace velinto::native::NativeSessionRuntime {

// From "endpoint.json": its "sessionId" equals `sessionId`, and its "process" names a
// live process ("pid"; when the record also carries "start", the process's start time in
// clock ticks after boot must match, so a reused pid does not count). Never fails.
bool isSessionInboxOnline(const std::filesystem::path& inboxDir, const std::string& sessionId);

// Writes `packet` (keys sorted, one line feed) as a 0600 file through an exclusive
// temporary beside `target`, synced, then renamed over it. Throws CommandFailure "Could
// not create inbox packet file.", "Could not sync inbox packet file." or "Could not
// commit inbox packet file."; no temporary file survives a failure.
void writePrivateInboxJSON(const kc::Json& packet, const std::filesystem::path& target);

}  // namespace velinto::native::NativeSessionRuntime
