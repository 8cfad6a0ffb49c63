// The board socket's protocol as one constant document, printed by `briseld
// --board-protocol` so that a producer or an operator can check a build against it
// without opening the socket. The client packets' field lists are read from the same
// table the service refuses incomplete packets by, so the two cannot drift apart.
//
//   std::string line = board::board_protocol_contract_text();   // one line, keys sorted
#pragma once

#include "engine/records/value.hpp"

#include <string>

namespace brisel::board {

records::Value board_protocol_contract();
// The document as compact JSON with object keys in ascending byte order, plus a newline.
std::string board_protocol_contract_text();

}  // namespace brisel::board
