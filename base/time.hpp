// UTC time: the current instant, ISO-8601 text with milli- or microseconds, and epoch
// milliseconds.
//
//   auto t = base::time::now();
//   std::string stamp = base::time::iso8601_ms(t);   // "2026-12-17T07:09:25.123Z"
//   int64_t ms = base::time::epoch_ms(t);
//
// Text is always UTC with a "Z" suffix; fractions are truncated, not rounded, so a
// stamp never names a later instant than the one it stands for.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::time {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

TimePoint now();
int64_t epoch_ms(TimePoint t);
int64_t now_epoch_ms();
TimePoint from_epoch_ms(int64_t ms);

std::string iso8601_ms(TimePoint t);  // 2026-12-17T07:09:25.123Z
std::string iso8601_us(TimePoint t);  // 2026-12-17T07:09:25.123456Z
std::string iso8601_s(TimePoint t);   // 2026-12-17T07:09:25Z

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ('t', 'z' and a space in place
// of 'T' accepted). Digits past microseconds are dropped. Error "invalid_time" otherwise.
Result<TimePoint> parse_iso8601(std::string_view text);

}  // namespace base::time
