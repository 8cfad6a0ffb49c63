// The board root: whether this device may act for the cloud board. The durable half is
// the `board_root_state` row, seeded once from the connector row; the live half is the
// BoardRootStatus the service keeps in memory and answers status requests from.
//
//   if (auto r = board::migrate_root_state(db); !r) fail(r.error());
//   auto status = board::load_root_status(db);              // at start-up
//   auto fenced = board::check_delivery_authority(*status, current, request_version);
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/board/failure_record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brisel::board {

struct BoardRootStatus {
  std::string custodyState = "uninitialized";
  std::string deliveryState = "suspended";
  std::string authorizationState = "unverified";
  std::string transportState = "disconnected";
  std::string remoteBindingState = "unverified";
  bool applyReady = false;
  std::optional<std::string> connectionId;
  std::optional<std::int64_t> connectionExpiresAt;
  std::optional<Failure> error;
  std::optional<records::Value> maintenance;
};

// Creates connection_readiness, readiness_snapshots and board_root_state when absent and
// seeds the root row once from the connector row; an existing row is never rewritten.
base::Result<void> migrate_root_state(base::sqlite::Database& db);

// The live status as the durable row and the maintenance record say at start-up.
base::Result<BoardRootStatus> load_root_status(base::sqlite::Database& db);

// Nothing when the versions agree, delivery is "enabled" and custody "adopted"; else the
// cloud_authority/delivery_policy_changed failure text.
std::optional<std::string> check_delivery_authority(const BoardRootStatus& status, std::uint64_t current_version,
                                                    std::uint64_t request_version);

// The durable half of recording a failure against the root: a transport failure row for
// (operation, error), then current_failure (and root_failure_id when still empty) and the
// connector's last_error. Errors as text.
base::Result<void> record_root_failure_row(base::sqlite::Database& db, std::string_view operation,
                                           std::string_view error_text, std::string_view failure_json);

}  // namespace brisel::board
