// The board's answer to "may this device act for the cloud board now, and if not, why":
// built from a copy of the live root status, corrected against the live connector, with
// failures made readable and the answering process named.
//
//   auto answer = board::build_status_answer(status_copy, binding, "board_status", request_id,
//                                            started_at_ms, now_ms);
//   board::merge_custody_metrics(*answer, metrics);
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/uuid.hpp"
#include "engine/board/root_state.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisel::board {

// What the status answer needs of the connector slot, copied under its locks.
struct ConnectorBinding {
  bool connector_present = false;
  bool policy_version_current = false;  // the connector's version is the policy's current one
  std::optional<std::string> live_connection_id;
  std::optional<std::int64_t> live_connection_expires_at;
};

// Errors: a stored maintenance failure that does not decode (the decoder's message),
// "Owner start timestamp invalid".
base::Result<records::Value> build_status_answer(const BoardRootStatus& status, const ConnectorBinding& binding,
                                                 std::string_view answer_type,
                                                 const std::optional<base::Uuid>& request_id,
                                                 std::int64_t started_at_ms, std::int64_t now_ms);

// {"boardId","deviceId","sequence","lastPublishAt","pending","collectionIssueCount"}.
base::Result<records::Value> collect_custody_metrics(base::sqlite::Database& db);

// Every metrics member into the answer (replacing one of the same name), then
// "metricsState": "measured".
void merge_custody_metrics(records::Value& answer, const records::Value& metrics);

}  // namespace brisel::board
