// ASCII case folding for matching identifiers and query words; other bytes pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace brisel::store {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace brisel::store
