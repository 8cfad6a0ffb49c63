// The JSON texts the tools answer with: keys sorted, compact or pretty-printed.
//
//   std::string text = tools::prettySortedJson(statusDocument);
#pragma once

#include <string>

#include "json/json.hpp"

namespace velinto::native::tools {

// The value with the members of every object sorted by key (stable for duplicates).
kc::Json sortedKeys(kc::Json value);
std::string compactSortedJson(const kc::Json& value);
// One member per line, indented, keys sorted (the settings' printer).
std::string prettySortedJson(const kc::Json& value);

}  // namespace velinto::native::tools
