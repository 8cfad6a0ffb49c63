// The failures of brisel's verbs, already in the words the user sees after "Error: ".
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace brisel::cli {

// "Store error: " and the store's text (which names its own kind, e.g. "Database error: ...").
inline base::Error store_failure(const base::Error& e) { return base::Error{"STORE", "Store error: " + e.message}; }
inline base::Error arguments_failure(std::string_view text) {
  return base::Error{"ARGUMENTS", "Arguments error: " + std::string(text)};
}

}  // namespace brisel::cli
