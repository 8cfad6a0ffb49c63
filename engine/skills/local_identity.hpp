// The device's local skill identity: one row of skill_local_identity naming the local
// user and this device. Creating it belongs to the identity commands; sharing only reads.
#pragma once

#include "base/sqlite.hpp"
#include "engine/store/skill_catalog.hpp"

#include <optional>
#include <string>

namespace brisel::skills {

struct LocalIdentity {
  std::string user_id;
  std::string device_id;
  std::string display_name;
};

// Nothing when no identity was created yet; DB_ERROR "database error: ..." otherwise.
store::SkillResult<std::optional<LocalIdentity>> load_local_identity(base::sqlite::Database& db);

}  // namespace brisel::skills
