// What a surface needs to show a native session from its journal, read off the main
// executor: the journal's tail index and the projection a live feed of it would give, the
// newest model state of a tail-only journal, and the session the agent folder's board
// inventory records for a surface. Blocking; every failure is a CommandFailure with the
// sentence the user sees.
//
//   auto indexed = locateAndIndex(id, file, agentDir);
//   auto restored = loadRestoredProjection(indexed, workspace, surface, agentDir);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/conversation/projection.hpp"
#include "app/native/session_index.hpp"
#include "base/uuid.hpp"

namespace velinto::conversation {

struct RestoredSession {
  std::shared_ptr<ConversationProjection> projection;
  native::IndexedSession indexed;
};

// Entries of a journal's tail indexed for a restore.
inline constexpr int kRestoreTailEntries = 120;

// The tail index of the journal of `sessionId`: `file` when given (it must hold that
// session), else the journal found under the agent folder. Session ids match in any case.
native::IndexedSession locateAndIndex(const std::string& sessionId, const std::optional<std::string>& file,
                                      const std::optional<std::string>& agentDir);

// A fresh projection for the workspace and surface fed with the journal's current branch
// as a snapshot: a hello, then the indexed entries, then the snapshot end.
RestoredSession loadRestoredProjection(const native::IndexedSession& indexed, const base::Uuid& workspace,
                                       const base::Uuid& surface, const std::optional<std::string>& agentDir);


// The session id the board inventory ("state/pi-sessions.json") records for the surface,
// or none. Throws "Could not read the board inventory at <path>: <error>" when the file
// exists but cannot be read or parsed.
std::optional<std::string> boardInventorySessionId(const base::Uuid& workspace, const base::Uuid& surface,
                                                   const std::optional<std::string>& agentDir);

}  // namespace velinto::conversation
