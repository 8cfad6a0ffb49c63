// Questions about a skill's curator usage record: whether the curator manages the skill,
// and when it was last used, viewed or patched.
#pragma once

#include <optional>
#include <string>

namespace brisel::store {

struct CuratorRecord {
  std::string scope_kind;
  std::string created_by;
  std::optional<std::string> last_used_at, last_viewed_at, last_patched_at;  // RFC 3339 texts

  // Created by an agent in a project or personal scope.
  bool is_curator_managed() const;
  // The stored text of the latest parseable of the three times (the first on a tie).
  std::optional<std::string> latest_activity_at() const;
};

}  // namespace brisel::store
