// How the tools read their JSON arguments: leniently. A value of the wrong JSON type counts
// as missing, numbers are taken as integers with the fraction cut toward zero (a boolean
// counts as 0 or 1), and limits are clamped into their range.
//
//   auto pattern = stringArgument(args, "pattern");              // none unless a string
//   std::int64_t limit = clampedInteger(args, "limit", 100, 1, 1000);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velinto::native::tools {

// The string value of `key`, or none when absent or not a string.
std::optional<std::string> stringArgument(const kc::Json& args, std::string_view key);
// The string value when present and non-empty (tested untrimmed), else none.
std::optional<std::string> nonEmptyString(const kc::Json& args, std::string_view key);
// The boolean value of `key`, or `fallback` when absent or not a boolean.
bool boolArgument(const kc::Json& args, std::string_view key, bool fallback);
// The integer value of a number (or boolean) argument, fraction cut toward zero; none
// when absent or of another type.
std::optional<std::int64_t> integerArgument(const kc::Json& args, std::string_view key);
// integerArgument clamped to [low, high], or `fallback` when absent.
std::int64_t clampedInteger(const kc::Json& args, std::string_view key, std::int64_t fallback, std::int64_t low,
                            std::int64_t high);

// Whitespace and newlines removed from both ends.
std::string trimmedText(std::string_view text);
// The first `cap` bytes decoded as UTF-8 with invalid sequences replaced.
std::string lossyPrefix(std::string_view bytes, std::size_t cap);

}  // namespace velinto::native::tools
