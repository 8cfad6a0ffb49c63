// The publication contract a session projection must meet before the board takes it into
// custody, and the projection's own content digest.
//
//   auto digest = board::session_content_digest(session);    // "blake3:..."
//   if (auto r = board::check_collector_operation(op); !r) refuse(r.error());
#pragma once

#include "base/result.hpp"
#include "engine/records/value.hpp"

#include <string>

namespace brisel::board {

// BLAKE3 of the board's canonical JSON of the session without its volatile members
// ("projectionAt", "sourceGeneration", "contentSha256", "contentDigest",
// "contentIntegrity"). "Collector session must be object" for a non-object.
base::Result<std::string> session_content_digest(const records::Value& session);

// A JSON integer from 0 to 2^53 - 1.
bool is_collector_timestamp(const records::Value& v);

// One operation against the contract. Session projections ("session_upsert") are checked
// member by member; other operation types are not published by this engine yet and are
// refused as "Unowned collector publication operation".
base::Result<void> check_collector_operation(const records::Value& operation);

}  // namespace brisel::board
