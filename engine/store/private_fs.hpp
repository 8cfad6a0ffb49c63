// Private files of the store: folders 0700 and files 0600, and an existing database
// whose modes were widened brought back to owner-only, together with its -wal and -shm;
// and reading a file of the store whole.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace brisel::store {

// Creates the folder and every missing ancestor with mode 0700.
base::Result<void> private_dir(const std::filesystem::path& dir);
// Creates a new file (exclusive, 0600) holding the bytes; fails when the path exists.
base::Result<void> create_file(const std::filesystem::path& file, std::string_view bytes);
// Removes group and other bits from the file and its "-wal" and "-shm" companions.
base::Result<void> restrict_private(const std::filesystem::path& file);
// Creates the file empty with 0600 (exclusive create) or, when it exists, strips group
// and other bits from it and from its "-wal" and "-shm" companions.
base::Result<void> private_file(const std::filesystem::path& file);
// The whole file, or the errno of the failed open or read.
std::variant<std::string, std::error_code> read_whole_file(const std::filesystem::path& file);

}  // namespace brisel::store
