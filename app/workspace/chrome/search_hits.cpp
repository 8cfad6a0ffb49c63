#include "app/workspace/chrome/search_hits.hpp"

#include "app/settings/text.hpp"

#include <unicode/unistr.h>

namespace velinto::workspace::chrome {

std::string foldedForSearch(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

std::vector<SearchHit> searchHits(const std::string& query, const std::vector<SearchTurn>& turns,
                                  const WorkspaceModel& model) {
  const std::string q = foldedForSearch(settings::trimmed(query));
  auto matches = [&](const std::string& title) { return q.empty() || foldedForSearch(title).find(q) != std::string::npos; };
  std::vector<SearchHit> hits;
  const auto* tab = model.surface();
  const std::string context = (tab ? model.displayTitle(*tab) : std::string("Conversation")) + " \u00B7 Conversation";
  for (auto it = turns.rbegin(); it != turns.rend() && hits.size() < kMaxTurnHits; ++it) {
    if (it->navigationTitle.empty() || !matches(it->navigationTitle)) continue;
    hits.push_back({SearchHit::Kind::turn, "turn-" + it->id, it->navigationTitle, context, it->id, std::nullopt});
  }
  for (const auto& w : model.workspaces()) {
    if (hits.size() >= kMaxHits) break;
    if (!matches(w.title)) continue;
    hits.push_back({SearchHit::Kind::workspace, "ws-" + w.id.str_upper(), w.title,
                    "Workspace \u00B7 " + std::to_string(w.surfaces().size()) + " tabs", "", w.id});
  }
  return hits;
}

}  // namespace velinto::workspace::chrome
