// UUID text as the host and the defaults keys write it (upper case), and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"

namespace velinto::workspace {

inline std::optional<base::Uuid> parseUuid(std::string_view text) {
  auto parsed = base::Uuid::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

inline std::optional<base::Uuid> parseUuid(const std::string& text) { return parseUuid(std::string_view(text)); }
inline std::optional<base::Uuid> parseUuid(const char* text) { return parseUuid(std::string_view(text)); }

inline std::optional<base::Uuid> parseUuid(const std::optional<std::string>& text) {
  return text ? parseUuid(std::string_view(*text)) : std::nullopt;
}

}  // namespace velinto::workspace
