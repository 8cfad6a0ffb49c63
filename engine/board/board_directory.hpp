// Where the work board lives and what names a producer session may carry.
//
//   auto dir = board::engine_board_directory();        // <agent dir>/brisel/board
//   if (auto r = board::validate_session_header_id(id); !r) refuse(r.error());
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace brisel::board {

// The Pi agent directory (PI_CODING_AGENT_DIR, else ~/.pi/agent) joined with "brisel/board".
std::filesystem::path engine_board_directory();

// 1 to 160 characters: an ASCII letter or digit, then letters, digits, "-", "." or "_";
// else "Invalid owned session header ID".
base::Result<void> validate_session_header_id(std::string_view id);

}  // namespace brisel::board
