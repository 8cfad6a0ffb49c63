// What the store occupies on disk (the database with its companion files and the
// learning archives beside it) and the separate connection that maintenance runs on.
//
//   auto f = storage_gc::footprint(db_path);   // {"database_bytes":..,"total_bytes":..,..}
//   auto db = storage_gc::connect(db_path, std::chrono::milliseconds(250));
#pragma once

#include "base/sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace brisel::store::storage_gc {

inline constexpr uint64_t kFootprintBudget = 2'000'000'000;

struct Footprint {
  uint64_t database_bytes = 0;
  uint64_t sqlite_bytes = 0;   // the database, -wal, -shm and -journal files
  uint64_t archive_bytes = 0;  // regular files directly inside learning/archives
  uint64_t total_bytes = 0;
  bool over_budget = false;  // total above 2,000,000,000 bytes
};
std::string footprint_json(const Footprint& f);

std::string path_with_suffix(const std::string& path, std::string_view suffix);
// A missing file or folder counts 0; any other failure is an I/O error.
base::Result<Footprint> footprint(const std::filesystem::path& db_path);
// The existing database (never created) with the busy time-out, synchronous=NORMAL and
// secure_delete off.
base::Result<base::sqlite::Database> connect(const std::filesystem::path& db_path,
                                             std::chrono::milliseconds busy_timeout);

}  // namespace brisel::store::storage_gc
