// The native core's small platform layer: clocks, ISO-8601 texts, path texts, a read-only
// mapping of a whole file, a directory listing and ASCII lower-casing.
//
//   kc::MappedFile f;  kc::Error err;
//   if (!f.open_read(path, err)) return fail(err);
//   std::string_view text(f.data, f.size);   // valid until f.reset() or f is destroyed
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace kc {

// Monotonic microseconds (only differences are meaningful).
std::int64_t now_micros();
// Calendar milliseconds since 1970.
std::int64_t now_millis();

std::string iso8601_from_millis(std::int64_t ms);
std::string iso8601_now();
// True with milliseconds since 1970 in `out`; false leaves `out` untouched.
bool parse_iso8601_millis(std::string_view text, std::int64_t& out);

std::string path_dirname(std::string_view path);
std::string path_basename(std::string_view path);
std::string path_join(std::string_view base, std::string_view name);
std::string path_absolute(std::string_view path);
bool path_is_directory(const std::string& path);

// A read-only, shared mapping of a whole regular file. An empty file maps nothing
// (data null, size 0) and reads as an empty text. The file is closed once mapped.
struct MappedFile {
  const char* data = nullptr;
  std::size_t size = 0;

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  ~MappedFile() { reset(); }

  bool open_read(const std::string& path, Error& error);
  void reset();
  std::string_view view() const { return data ? std::string_view(data, size) : std::string_view(); }
};

struct DirEntryInfo {
  std::string name;
  std::int64_t mtime_ms = 0;
  std::int64_t size = 0;
};

// Appends one record per readable entry (unsorted, without "." and "..").
bool list_directory(const std::string& path, std::vector<DirEntryInfo>& out, Error& error);

std::string lowercase(std::string_view s);

}  // namespace kc
