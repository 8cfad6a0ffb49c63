// What `briseld --board-source-inspect PATH` prints: the stable identity of a session
// journal as the board measures it, so that an operator (or the tool preparing a journal
// repair) learns the exact identity a repair receipt must carry. Nothing is written.
//
//   auto record = board::inspect_source_identity("/home/me/.pi/agent/sessions/x.jsonl");
//   // {"sessionId":..,"sourceDevice":..,"sourceIdentity":{..},"sourceInode":..,"sourcePath":..}
#pragma once

#include "base/result.hpp"
#include "engine/records/value.hpp"

#include <string>

namespace brisel::board {

// Errors are the measurement's texts ("Session source must be absolute", "Session source
// owner/type mismatch", "Missing persisted session header newline", "Oversized session
// header", ...), "Session source changed during identity measurement", or "path contains
// invalid UTF-8 characters".
base::Result<records::Value> inspect_source_identity(const std::string& path);

}  // namespace brisel::board
