#include "engine/store/storage_gc.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace brisel::store::storage_gc {

namespace {

base::Error io_error(const std::filesystem::path& path, int err) {
  return base::Error{"io_error", path.string() + ": " + std::strerror(err)};
}

// The size of a file; 0 when it does not exist.
base::Result<uint64_t> file_size_or_zero(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return uint64_t{0};
    return io_error(path, errno);
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

std::string path_with_suffix(const std::string& path, std::string_view suffix) { return path + std::string(suffix); }

std::string footprint_json(const Footprint& f) {
  return "{\"database_bytes\":" + std::to_string(f.database_bytes) + ",\"sqlite_bytes\":" +
         std::to_string(f.sqlite_bytes) + ",\"archive_bytes\":" + std::to_string(f.archive_bytes) +
         ",\"total_bytes\":" + std::to_string(f.total_bytes) + ",\"over_budget\":" + (f.over_budget ? "true" : "false") +
         "}";
}

base::Result<Footprint> footprint(const std::filesystem::path& db_path) {
  Footprint f;
  auto db = file_size_or_zero(db_path);
  if (!db) return db.error();
  f.database_bytes = *db;
  f.sqlite_bytes = *db;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto size = file_size_or_zero(path_with_suffix(db_path.string(), suffix));
    if (!size) return size.error();
    f.sqlite_bytes += *size;
  }
  const auto parent = db_path.has_parent_path() ? db_path.parent_path() : std::filesystem::path(".");
  const auto archives = parent / "learning" / "archives";
  std::error_code ec;
  std::filesystem::directory_iterator it(archives, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return io_error(archives, ec.value());
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return io_error(archives, ec.value());
      // Links and folders are skipped: only regular files directly inside count.
      const auto status = it->symlink_status(ec);
      if (ec) return io_error(it->path(), ec.value());
      if (!std::filesystem::is_regular_file(status)) continue;
      auto size = file_size_or_zero(it->path());
      if (!size) return size.error();
      f.archive_bytes += *size;
    }
    if (ec) return io_error(archives, ec.value());
  }
  f.total_bytes = f.sqlite_bytes + f.archive_bytes;
  f.over_budget = f.total_bytes > kFootprintBudget;
  return f;
}

base::Result<base::sqlite::Database> connect(const std::filesystem::path& db_path,
                                             std::chrono::milliseconds busy_timeout) {
  base::sqlite::OpenOptions options;
  options.create = false;
  options.wal = false;
  options.busy_timeout = busy_timeout;
  auto db = base::sqlite::Database::open(db_path, options);
  if (!db) return db.error();
  if (auto r = db->exec_script("PRAGMA synchronous=NORMAL; PRAGMA secure_delete=0;"); !r) return r.error();
  return std::move(*db);
}

}  // namespace brisel::store::storage_gc
