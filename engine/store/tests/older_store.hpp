// Takes a freshly prepared store back to an older schema version, so tests can open a
// real store file that an earlier release left behind.
#pragma once

#include "engine/store/store.hpp"

#include <gtest/gtest.h>

namespace brisel::store::testing {

// `version` is 7 or 9: the tables, columns, indexes and triggers of the later versions
// go, and so do their version rows. Unversioned tables stay (they are made if missing).
inline void take_back(BriselStore& store, int version) {
  auto& db = store.db();
  ASSERT_TRUE(db.exec("DELETE FROM schema_migrations WHERE version > ?1", version));
  ASSERT_TRUE(db.exec_script(
      "DROP INDEX skill_loads_session; DROP TABLE skill_peer_availability;"
      "DROP TABLE skill_project_repositories; DROP TABLE skill_project_legacy_ids;"
      "DROP TABLE skill_project_provenance;"
      "DROP TRIGGER user_memories_au; DROP TRIGGER project_memories_au; DROP TRIGGER global_memories_au;"
      "DROP INDEX idx_team_messages_scope_channel; ALTER TABLE team_messages DROP COLUMN scope;"
      "CREATE INDEX idx_team_messages_channel ON team_messages(channel);"));
  if (version < 8) {
    ASSERT_TRUE(db.exec_script(
        "DROP TABLE skill_revision_metadata; DROP TABLE skill_context_handles; DROP TABLE skill_read_receipts;"
        "ALTER TABLE skill_loads DROP COLUMN session_handle; ALTER TABLE skill_loads DROP COLUMN state;"
        "ALTER TABLE skill_loads DROP COLUMN caller_binding; ALTER TABLE skill_loads DROP COLUMN session_binding;"
        "ALTER TABLE skill_loads DROP COLUMN policy_json;"));
  }
}

}  // namespace brisel::store::testing
