// Workspaces rebuilt from an agent folder when zuzi does not show them: the board
// inventory ("board/inventory.json") or, failing that, the session registry
// ("state/pi-sessions.json"), merged with zuzi's live tree without duplicate surfaces.
//
//   auto [workspaces, isLive] = zuzi::syncableWorkspaces(agentDir, ownedSurfaceIds, true, false);
//   auto id = zuzi::deterministicUUID("surface:" + sessionId);  // same text, same UUID
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/command/zuzi_records.hpp"

namespace velinto::command::zuzi {

// SHA-256 of the text, its first 16 bytes marked as a version-4, RFC 4122 UUID.
base::Uuid deterministicUUID(std::string_view text);

// Never throws; the worst outcome is an empty list. Reads only, never writes.
std::vector<Workspace> standaloneWorkspaces(const std::optional<std::string>& agentDir);

struct SyncableWorkspaces {
  std::vector<Workspace> workspaces;
  bool isLive = false;  // zuzi answered with at least one workspace that has a surface
};
// The live tree first, then the saved workspaces; each surface at most once and none of
// `excludingSurfaceIds`. Errors of the live read are thrown (a running zuzi that cannot be
// read is never replaced by saved workspaces alone).
SyncableWorkspaces syncableWorkspaces(const std::optional<std::string>& agentDir,
                                      const std::set<base::Uuid>& excludingSurfaceIds, bool includeSaved,
                                      bool askForAutomation);

}  // namespace velinto::command::zuzi
