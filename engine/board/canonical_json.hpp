// The one byte-exact text of a JSON value that the work board digests, compares and
// signs: compact, object members ordered by the UTF-16 code units of their names, floats
// written as ECMAScript writes numbers, and integers written exactly (also past 2^53).
//
//   auto text = board::canonical_encode(value);   // {"B":1,"a":0.1,"b":1e+21}
#pragma once

#include "engine/records/value.hpp"

#include <string>
#include <variant>

namespace brisel::board {

// The canonical text, or the error "Board canonical numbers must be finite".
std::variant<std::string, std::string> canonical_encode(const records::Value& value);
inline bool canonical_ok(const std::variant<std::string, std::string>& r) { return r.index() == 0; }

// ECMAScript's Number-to-String of a finite double: "1", "0.1", "1e+21", "1.5e-7".
std::string ecmascript_number(double value);

}  // namespace brisel::board
