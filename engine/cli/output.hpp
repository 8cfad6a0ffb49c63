// brisel's two output streams: results on standard output, everything else on standard
// error. Each write is flushed at once, so lines keep their order when both go to one file.
#pragma once

#include <cstdio>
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

}  // namespace brisel::cli
