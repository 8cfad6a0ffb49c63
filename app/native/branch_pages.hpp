// Pages of a journal's current branch for a restored conversation: the newest page first,
// older ones as the user scrolls back or jumps to an earlier turn. A page reads only the
// lines a conversation view draws, each by its indexed byte range, and the feed frames
// built here carry those lines byte for byte into the conversation projection.
//
//   BranchPage first = NativeSessionStore::readBranchPage(s.file, s, 120, std::nullopt, std::nullopt);
//   for (const std::string& frame : restoreFrames(...)) projection.consume(frame);
//
// Failures are CommandFailures with the sentence the user sees; nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model_services.hpp"
#include "session_index.hpp"

namespace velinto::native {

struct BranchPage {
  std::vector<std::string> lines;            // journal lines without their line feed, oldest first
  std::optional<std::string> historyBefore;  // the oldest walked entry, when older history exists
  std::optional<std::string> historyFirst;   // the oldest walked entry, when any was walked
};

// The thinking level and model the indexed branch records, folded from the index alone.
struct RestoredBranchState {
  std::string thinkingLevel = "off";
  std::optional<ModelSelection> model;
};

// The frames of one earlier page, for the projection's history paging.
struct EarlierPage {
  std::vector<std::string> frames;  // history_begin, one history_entry per line, history_end
  IndexedSession indexed;           // a fresh full index when the given one did not reach far enough
};

namespace NativeSessionStore {

inline constexpr int kBranchPageEntries = 120;

// Walks the branch from the leaf (or from the parent of `beforeId`) towards the root.
// Without `beforeId` the page holds at least two visible messages when the branch has them.
BranchPage readBranchPage(const std::filesystem::path& file, const IndexedSession& session, int limit,
                          const std::optional<std::string>& beforeId, const std::optional<std::string>& untilTarget);

// The branch fold of a restore: the newest thinking level and model on the indexed branch
// (an automatic model stays chosen over the models its answers record).
RestoredBranchState restoredBranchState(const IndexedSession& session);

// The feed of a restored session after its hello: snapshot_begin with the paging cursor,
// one entry frame per page line, snapshot_end and closed ("saved", or "saved_incomplete"
// for a journal ending in an incomplete record).
std::vector<std::string> restoredSnapshotFrames(const IndexedSession& session, const BranchPage& page);

// The next older page before `before` (the projection's cursor), as history frames.
// Throws "The earlier-history cursor is already at the start." when nothing is older.
EarlierPage earlierPageFrames(const IndexedSession& indexed, const std::string& before,
                              const std::optional<std::string>& untilTargetId);

// "{"type":"<type>","entry":<line>}" and a line feed: the line spliced in as stored.
std::string entryFrame(const std::string& type, const std::string& line);

}  // namespace NativeSessionStore
}  // namespace velinto::native
