// The device's local skill identity: the one row of skill_local_identity naming the local
// user and this device. Every skills request acts for it.
//
//   TRY_ASSIGN(made, init_local_identity(db, "alice", derive_device_id));   // made.created
//   TRY_ASSIGN(identity, load_local_identity(db));                           // optional
#pragma once

#include "base/sqlite.hpp"
#include "engine/store/skill_catalog.hpp"

#include <functional>
#include <optional>
#include <string>

namespace brisel::skills {

struct LocalIdentity {
  std::string user_id;
  std::string device_id;
  std::string display_name;
};

// Nothing when no identity was created yet. A stored row whose user or device identifier
// is malformed is reported (INVALID_ARGUMENT "invalid user identifier" / "invalid device
// identifier"), not repaired; SQLite failures are DB_ERROR "identity read failed: {}".
store::SkillResult<std::optional<LocalIdentity>> load_local_identity(base::sqlite::Database& db);

// 1 to 128 ASCII letters, digits, '_' or '-'.
bool is_device_identifier(std::string_view text);

struct InitializedIdentity {
  LocalIdentity identity;
  bool created = false;
};
// The existing identity unchanged (created false, `display_name` ignored), else a new one
// with a random usr_ id and the device id `derive_device_id` gives (its error is returned
// and nothing is written). DB_ERROR "identity init failed: {}" when the insert fails.
store::SkillResult<InitializedIdentity> init_local_identity(
    base::sqlite::Database& db, std::string_view display_name,
    const std::function<store::SkillResult<std::string>()>& derive_device_id);

}  // namespace brisel::skills
