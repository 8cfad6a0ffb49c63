// Lenient reading of agent JSON, shared by the three clients' .cpp files (internal: this
// header brings Boost.JSON, so no public header includes it). A member of the wrong JSON
// type counts as absent.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velinto::agents::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The line as a JSON object; absent when it does not parse or is not an object.
std::optional<object> parseObject(std::string_view line);

const object* objectAt(const object& o, std::string_view key);
const array* arrayAt(const object& o, std::string_view key);
// An array whose every element is an object; absent otherwise.
const array* objectListAt(const object& o, std::string_view key);
std::optional<std::string> stringAt(const object& o, std::string_view key);
// A non-empty string.
std::optional<std::string> nonEmptyStringAt(const object& o, std::string_view key);
// The first key that holds a string.
std::optional<std::string> firstStringAt(const object& o, std::initializer_list<std::string_view> keys);
// A JSON integer (not a fraction).
std::optional<int64_t> intAt(const object& o, std::string_view key);
std::optional<int64_t> asInt(const value& v);
// Any JSON number, as a double.
std::optional<double> numberAt(const object& o, std::string_view key);
// Any JSON number truncated to an integer; 0 when missing or not a number.
int64_t truncatedIntAt(const object& o, std::string_view key);
std::optional<bool> boolAt(const object& o, std::string_view key);
// An array whose every element is a string.
std::optional<std::vector<std::string>> stringListAt(const object& o, std::string_view key);

// Compact JSON with object keys sorted (plain byte order), as summaries show it.
std::string sortedCompact(const value& v);
// Compact JSON in the value's own key order, as messages are written.
std::string compact(const value& v);

// A short line for any JSON value: a trimmed string, or the sorted compact JSON of a
// non-empty object or list, cut to `limit` characters; empty for everything else.
std::string compactJSONSummary(const value& v, size_t limit);

}  // namespace velinto::agents::json
