// The replication side of memory writes: entity identities, the shared mutation payload
// of a project or global memory write, and the per-entity state row that decides which
// change wins. Runs inside the caller's write transaction.
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::store {

// "team:<id>" only; every other scope is refused ("memory replication requires an exact
// team scope", "scope must be kind:id", "invalid team identifier").
base::Result<std::string> check_exact_team_scope(std::string_view scope);

// Lowercase hex SHA-256 of uri, one zero byte, content.
std::string entity_digest(std::string_view uri, std::string_view content);
int64_t seconds_to_micros_saturating(int64_t seconds);

// True for URIs whose changes are shared with a team: global memories
// ("brisel://memory/..."), projects and vault notes.
bool shared_uri(std::string_view uri);

// The Mutation payload (compact JSON) of a local project or global memory change,
// reusing the entity of the current text or registering the local row as one.
base::Result<std::string> entity_for(base::sqlite::Database& db, std::string_view uri,
                                     std::string_view current_content,
                                     const std::optional<std::string>& new_content,
                                     const std::vector<std::string>& tags);

// Writes the entity's state row when (timestamp, event_id) is newer than the stored one.
// Returns false when the change is older; errors when the entity is bound elsewhere.
base::Result<bool> track_replication_state(base::sqlite::Database& db, std::string_view uri, int64_t timestamp,
                                           std::string_view event_id, std::string_view entity,
                                           const std::optional<std::string>& content,
                                           const std::optional<std::string>& team_scope);

}  // namespace brisel::store
