// UUIDs: random (version 4) and time-ordered (version 7), in the canonical lowercase
// 8-4-4-4-12 form.
//
//   auto id = base::Uuid::v7();           // sorts by creation time
//   std::string text = id.str();          // "01890a5d-ac96-774b-bcce-b302099a8057"
//   auto back = base::Uuid::parse(text);  // Result<Uuid>
//
// v7 ids made by one process are strictly increasing, also within one millisecond.
// Randomness comes from the kernel (getrandom). Safe to call from any thread.
#pragma once

#include "base/result.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static Uuid v4();
  static Uuid v7();
  // Accepts the 36-character hyphenated form, either case. Error "invalid_uuid".
  static Result<Uuid> parse(std::string_view text);

  std::string str() const;        // lowercase, the canonical form
  std::string str_upper() const;  // uppercase, as the Apple platforms write UUIDs
  int version() const { return bytes[6] >> 4; }
  bool is_nil() const { return bytes == std::array<uint8_t, 16>{}; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace base
