// Schema steps that other engine areas own but that every store open runs: the skill
// package tables (versions 7 to 11), the memory replication tables (13) and the vector
// tables (14), plus the small transaction helpers the steps share.
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace brisel::store {

// Runs body between BEGIN (or BEGIN IMMEDIATE) and COMMIT; rolls back on any failure.
base::Result<void> in_transaction(base::sqlite::Database& db, bool immediate,
                                  const std::function<base::Result<void>()>& body);
base::Result<bool> table_exists(base::sqlite::Database& db, std::string_view name);

// Skill package schema: versions 7 to 11 plus the unversioned sharing and curator
// tables. Idempotent. Stored skill revisions are indexed at version 8 through the
// process's SKILL.md reader (skill_md_reader.hpp).
base::Result<void> migrate_skills(base::sqlite::Database& db);
// The five skill sharing tables alone (IF NOT EXISTS), part of migrate_skills and also
// offered by the skill sharing area.
base::Result<void> create_skill_sharing_tables(base::sqlite::Database& db);
// The version-8 step alone; `version_read` stands for a version read earlier (by
// default it is read now), as a concurrent opener may hold a stale one.
base::Result<void> migrate_skill_read_side(base::sqlite::Database& db,
                                           std::optional<int64_t> version_read = std::nullopt);
// Memory replication tables: version 13.
base::Result<void> migrate_memory_replication(base::sqlite::Database& db);
// Vector index tables and the sleep delete triggers: version 14.
base::Result<void> migrate_vectors(base::sqlite::Database& db);

}  // namespace brisel::store
