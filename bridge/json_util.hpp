// JSON and text helpers shared by the bridge modules: compact JSON with object members in
// ascending byte order (the only form the bridge writes), guarded parsing, member lookups,
// trimming, digests and random hex identifiers.
//
//   auto v = bridge::parse_json(body);                 // nullopt + error text on bad input
//   std::string out = bridge::json_text(*v);           // {"a":1,"b":[...]} keys sorted
//   auto name = bridge::get_string(*v, "model");       // nullopt unless a string
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

namespace json = boost::json;

// Compact JSON text; every object's members in ascending byte order of their names,
// non-finite doubles as null.
std::string json_text(const json::value& v);

// Parses one JSON document (nesting depth up to 128, nothing but white space after it).
std::optional<json::value> parse_json(std::string_view text, std::string* error = nullptr);

// Member lookups that treat a non-object or a missing key as absent.
const json::value* get_member(const json::value& v, std::string_view key);
std::optional<std::string> get_string(const json::value& v, std::string_view key);
// A non-negative integer member (unsigned or non-negative signed), else nullopt.
std::optional<uint64_t> get_uint(const json::value& v, std::string_view key);
bool get_bool_true(const json::value& v, std::string_view key);
// RFC 6901 pointer lookup; nullptr when missing.
const json::value* pointer(const json::value& v, std::string_view ptr);

// Trims Unicode white space at both ends (UTF-8 aware).
std::string_view trim(std::string_view s);
std::string ascii_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view needle);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);
// Lower-case hex digits of fresh random version-4 UUIDs (32 per UUID, dashes removed),
// the first `n` of them.
std::string uuid_hex(size_t n);

int64_t now_unix_ms();
double now_unix_secs();

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace bridge
