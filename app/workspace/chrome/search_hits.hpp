// The search popover's hits: the newest titled turns of the conversation as loaded when the
// popover opened (at most 6), then the workspaces in the model's order, 10 rows in all.
// Matching is a case-insensitive substring test on the trimmed query; no scoring.
//
//   auto hits = searchHits(query, turnsSnapshot, model);
//   if (!hits.empty()) run(hits.front());
#pragma once

#include "app/workspace/workspace_model.hpp"

#include <string>
#include <vector>

namespace velinto::workspace::chrome {

// One turn of the conversation as the search sees it.
struct SearchTurn {
  std::string id;
  std::string navigationTitle;  // may be empty: such turns are never listed
};

struct SearchHit {
  enum class Kind { turn, workspace };
  Kind kind = Kind::turn;
  std::string id;        // "turn-<id>" or "ws-<uuid>"
  std::string title;
  std::string subtitle;
  std::string turnId;               // for a turn
  std::optional<base::Uuid> workspace;  // for a workspace
};

inline constexpr std::size_t kMaxTurnHits = 6;
inline constexpr std::size_t kMaxHits = 10;

// Lower-cased by Unicode's rules (ICU), for matching.
std::string foldedForSearch(const std::string& text);

// `turns` oldest first, as the conversation shows them.
std::vector<SearchHit> searchHits(const std::string& query, const std::vector<SearchTurn>& turns,
                                  const WorkspaceModel& model);

}  // namespace velinto::workspace::chrome
