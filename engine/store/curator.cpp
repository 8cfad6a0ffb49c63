#include "engine/store/curator.hpp"

#include "base/time.hpp"

namespace brisel::store {

bool CuratorRecord::is_curator_managed() const {
  return created_by == "agent" && (scope_kind == "project" || scope_kind == "personal");
}

std::optional<std::string> CuratorRecord::latest_activity_at() const {
  std::optional<std::string> kept;
  std::optional<base::time::TimePoint> kept_at;
  for (const auto* field : {&last_used_at, &last_viewed_at, &last_patched_at}) {
    if (!*field) continue;
    auto at = base::time::parse_iso8601(**field);
    if (!at) continue;
    if (!kept_at || *at > *kept_at) {
      kept_at = *at;
      kept = **field;
    }
  }
  return kept;
}

}  // namespace brisel::store
