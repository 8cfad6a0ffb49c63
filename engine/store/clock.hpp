// The wall clock as the store's rows keep it: whole seconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisel::store {

inline int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace brisel::store
