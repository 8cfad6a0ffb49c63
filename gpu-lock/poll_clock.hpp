// The monotonic clock and the short sleeps of kestrum-gpu-lock's polling loops.
#pragma once

#include <time.h>

namespace gpu_lock {

inline double monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A signal may cut the sleep short; every caller polls again anyway.
inline void sleep_milliseconds(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  ::nanosleep(&ts, nullptr);
}

}  // namespace gpu_lock
