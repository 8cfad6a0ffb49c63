// brisel's two output streams: results on standard output, everything else on standard
// error. Each write is flushed at once, so lines keep their order when both go to one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace brisel::cli {

inline void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
inline void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// "%H:%M:%S" of a UTC timestamp, or its decimal number outside the calendar.
inline std::string clock_text(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (seconds < -62135596800LL || seconds > 253402300799LL || gmtime_r(&t, &tm) == nullptr)
    return std::to_string(seconds);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace brisel::cli
