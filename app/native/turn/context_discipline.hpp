// Keeps a session's model context inside the model's window. The native core's discipline
// planner reads the branch and decides; this module gathers the planner's options (the
// agent folder's compaction settings, window, locality, provider family, system prompt
// size, focus), and writes its plan into the journal: "context_edit" entries that fold bulky
// tool outputs, a "compaction" entry, or a one-time nudge when the agent keeps re-reading
// the same files after compactions.
//
//   auto pass = NativeSessionRuntime::runContextDisciplineSync({.session = s, .contextWindow = 128000});
//   if (pass.compacted) show(pass.compacted->summary);
//
// It appends to the journal: run it only inside the turn coordinator's mutation of the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "session_context.hpp"
#include "session_index.hpp"

namespace velinto::native {

struct CompactionSettings {
  bool enabled = true;
  std::int64_t reserveTokens = 27200;
  std::int64_t keepRecentTokens = 0;
};

struct DisciplineRequest {
  IndexedSession session{};
  std::int64_t contextWindow = 200000;
  bool isLocal = false;
  std::string providerFamily = "tolvane";
  std::optional<std::string> focus{};
  std::optional<std::string> agentDir{};
  bool forceCompact = false;
  bool enableFolding = true;
};

struct Compacted {
  std::string summary;
  std::int64_t removedMessages = 0;
};

struct DisciplinePass {
  IndexedSession session;
  std::optional<Compacted> compacted;
};

namespace NativeSessionRuntime {

// "compaction" of the agent folder's "settings.json"; the defaults when it is missing or
// unreadable.
CompactionSettings compactionSettings(const std::optional<std::string>& agentDir);

// The planner's options object for a request.
kc::Json disciplineOptions(const DisciplineRequest& request, const CompactionSettings& settings);

// One pass: folds, compacts or nudges as the planner says. A forced pass that writes no
// compaction throws "Session does not yet have enough messages to compact (<reason>).";
// one on a session without entries "Nothing to compact in this session yet.". Planner
// failures are thrown before anything is written.
DisciplinePass runContextDisciplineSync(const DisciplineRequest& request);


}  // namespace NativeSessionRuntime
}  // namespace velinto::native
