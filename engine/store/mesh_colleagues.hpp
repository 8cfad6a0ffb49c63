// The colleague list: people whose devices may list and deliver to this device's peer
// sessions (another person's requests are refused unless their address is allowed here).
// Addresses are kept trimmed and lower-cased.
//
//   auto c = set_colleague_state(db, " Ann@Example.com ", true);   // {"ann@example.com","allowed",...}
//   bool ok = *colleague_allowed(db, "ann@example.com");
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::store {

struct Colleague {
  std::string email;
  std::string state;  // "allowed" or "denied"
  int64_t updated_at = 0;
};

// The address trimmed and lower-cased, or nothing when it is not an e-mail address (one
// "@" with text on both sides, no white space or control characters).
std::optional<std::string> normalize_colleague_email(std::string_view text);

// Allows or denies a person; fails with "not an email address: {}" before writing anything.
base::Result<Colleague> set_colleague_state(base::sqlite::Database& db, std::string_view email, bool allow);

// Whether the (normalised) address is allowed; no row is not allowed.
base::Result<bool> colleague_allowed(base::sqlite::Database& db, std::string_view email);

// Every colleague ordered by address, read-only; empty when the database or the table
// cannot be read.
std::vector<Colleague> list_mesh_colleagues(const std::filesystem::path& db_path);

}  // namespace brisel::store
