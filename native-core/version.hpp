// The library version that kc_version returns and the board producer id carries.
#pragma once

namespace kc {
inline constexpr const char* kVersion = "1.0.0";
}  // namespace kc
