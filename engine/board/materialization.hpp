// The board's whole-device documents (device label, open issues, workspace inventory) as
// materializations, and the publication identity that decides whether a new value is a
// change worth publishing (issue observation times do not count).
//
//   auto m = board::materialization_of(op);                  // (type, canonical payload)
//   auto same = board::same_publication_identity("issues_replace", stored, fresh);
#pragma once

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "engine/records/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brisel::board {

// Nothing for an operation that materializes nothing; "Materialization type absent".
base::Result<std::optional<std::pair<std::string, std::string>>> materialization_of(const records::Value& operation);
// The newest pending value of the type, else the stored one, else nothing.
base::Result<std::optional<std::string>> current_materialization(base::sqlite::Database& db, std::string_view type);
base::Result<std::string> publication_identity(std::string_view type, std::string_view value);
base::Result<bool> same_publication_identity(std::string_view type, std::string_view a, std::string_view b);

// Board canonical JSON of a value, or its writer's error text.
base::Result<std::string> canonical_text(const records::Value& value);

}  // namespace brisel::board
