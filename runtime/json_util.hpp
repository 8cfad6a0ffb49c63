// Small helpers over Boost.JSON for velinto-rt: typed member reads that follow the
// runtime's "absent unless the right type" rule, parsing with line/column messages,
// and the two writers the state files use (compact, and two-space indented).
//
//   auto v = parse_json_text(text);          // Result<json::value>, code "json"
//   if (auto n = as_i64(member(obj, "revision"))) ...
//   std::string line = compact(v);
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rt_error.hpp"

namespace velinto_rt {

namespace json = boost::json;

// The member named `key` of `v` when `v` is an object and has it; else nullptr.
const json::value* member(const json::value& v, std::string_view key);
const json::value* member(const json::value* v, std::string_view key);
const json::value* member(const json::object& obj, std::string_view key);

// A JSON integer that fits a signed 64-bit value (floats never count).
std::optional<std::int64_t> as_i64(const json::value* v);
inline std::optional<std::int64_t> as_i64(const json::value& v) { return as_i64(&v); }

// The string value, or nullopt when absent or not a string.
std::optional<std::string> as_string(const json::value* v);
// The string value, or `fallback` when absent or not a string.
std::string text_or(const json::value* v, std::string_view fallback = "");

// A string holding at least one character that is not white space.
bool is_nonblank_string(const json::value* v);
bool is_blank(std::string_view s);
std::string trim(std::string_view s);
// The lines of `text` without their "\n" or "\r\n"; a final "\n" starts no empty line.
// The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

bool is_true(const json::value* v);
bool is_null_or_absent(const json::value* v);

// The string elements of an array, in order; nullopt when `v` is not an array.
std::optional<json::array> string_list(const json::value* v);

// Compact JSON text (members in insertion order).
std::string compact(const json::value& v);
// Two-space indented JSON text, ": " between key and value (no trailing newline).
std::string pretty(const json::value& v);

// Parse one whole JSON value (white space around it allowed). Failure: code "json",
// message "{error} at line L column C".
Result<json::value> parse_json_text(std::string_view text);
// The same, allocating the value in `sp` (for example one arena per large document).
Result<json::value> parse_json_text(std::string_view text, json::storage_ptr sp);

// Set `key` on `obj`: an existing member keeps its position, a new one is appended.
void put(json::object& obj, std::string_view key, json::value value);

}  // namespace velinto_rt
