// Which snapshot maintenance owns the board's ingress: begin a drain, suspend ingress once
// drained, finish, and turn a maintenance left running by a crashed owner into an
// interrupted one. While an operation is recorded, new work is refused with a retryable
// failure.
//
//   auto watermark = board::begin_maintenance_drain(store, op);
//   while (!*board::suspend_drained_ingress(store, op)) wait();
//   board::finish_maintenance(store, op, std::nullopt);
//
// Every call runs on the thread that holds the board store; errors are texts.
#pragma once

#include "base/result.hpp"
#include "engine/records/value.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brisel::board {

struct BoardStore;

// Nothing when no operation is recorded; else the snapshot_maintenance_busy failure text
// with details {"admitted": false, "ingressFenced": true, "operationId"}.
base::Result<void> maintenance_admission_gate(const BoardStore& store);
// The recorded operation is `operation_id`, else "Maintenance lacks its admitted custody owner".
base::Result<void> require_maintenance_owner(const BoardStore& store, std::string_view operation_id);

struct RetainedCounts {
  std::uint64_t outbox = 0;
  std::uint64_t unpublished = 0;
};
base::Result<RetainedCounts> retained_counts(BoardStore& store);

base::Result<records::Value> begin_maintenance_drain(BoardStore& store, std::string operation_id);
base::Result<bool> suspend_drained_ingress(BoardStore& store, std::string_view operation_id);
base::Result<void> finish_maintenance(BoardStore& store, std::string_view operation_id,
                                      const std::optional<std::string>& error_text);
base::Result<void> recover_interrupted_maintenance(BoardStore& store);

}  // namespace brisel::board
