// How journal records are written and checked: compact JSON with sorted keys and an
// escaped solidus, the journal time stamp form, entry ids and the per-line checksum.
// Records are read with the native core's JSON codec (kc::Json), so both sides of the
// tree agree on what a line holds.
//
//   kc::Json rec = kc::Json::object();  rec.put("type", kc::Json::string("session"));
//   std::string line = writeRecord(rec);          // {"type":"session"}
//   std::uint64_t sum = lineChecksum(line);       // CRC-32, never 0
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velinto::native {

// A line's byte length must stay below this.
inline constexpr std::int64_t kMaxRecordLength = std::int64_t{1} << 31;

// Compact JSON, object keys in ascending byte order at every level, "/" written "\/",
// non-ASCII bytes written raw. A repeated key keeps its last value.
std::string writeRecord(const kc::Json& value);

// CRC-32 of zlib (initial value 0) over the bytes; 0 and 1 are stored as 1, so 0 can
// mean "no checksum known".
std::uint64_t lineChecksum(std::string_view bytes);

// The current time as YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string journalTimestampNow();

// Eight lower-case hexadecimal characters from a fresh random UUID.
std::string newEntryId();

// Milliseconds since 1970 as a JSON number, or JSON null for a missing, empty or
// unparsable ISO-8601 text.
kc::Json parseISOMillis(const std::string* text);

// The last member with this key (a repeated key counts once, with its last value), or
// nullptr when `object` is not an object or lacks the key.
const kc::Json* lastMember(const kc::Json& object, std::string_view key);
// The text of a string member, nullptr when missing or not a string.
const std::string* stringMember(const kc::Json& object, std::string_view key);

// Wall-clock milliseconds since 1970, for times inside messages.
std::int64_t nowMillis();

}  // namespace velinto::native
