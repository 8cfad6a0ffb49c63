#include "platform/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kc {

std::int64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t now_millis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string iso8601_from_millis(std::int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  long long rem = ms % 1000;
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, rem);
  return buf;
}

std::string iso8601_now() { return iso8601_from_millis(now_millis()); }

bool parse_iso8601_millis(std::string_view text, std::int64_t& out) {
  if (text.size() < 20) return false;
  // sscanf needs a NUL-terminated text; timestamps are short.
  std::string s(text.substr(0, 128));
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return false;
  }
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  errno = 0;
  time_t secs = timegm(&t);
  if (secs == static_cast<time_t>(-1) && errno != 0) return false;
  std::int64_t ms = static_cast<std::int64_t>(secs) * 1000;
  std::size_t dot = s.find('.');
  if (dot != std::string::npos && dot + 1 < s.size() && s[dot + 1] >= '0' && s[dot + 1] <= '9') {
    static const int kWeights[3] = {100, 10, 1};
    for (int i = 0; i < 3; ++i) {
      std::size_t k = dot + 1 + static_cast<std::size_t>(i);
      if (k >= s.size() || s[k] < '0' || s[k] > '9') break;
      ms += (s[k] - '0') * kWeights[i];
    }
  }
  std::size_t zone = s.find_last_of("Z+-");
  std::size_t min_pos = dot != std::string::npos ? dot + 1 : 19;
  if (zone != std::string::npos && zone >= min_pos && s[zone] != 'Z') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + zone, "%*c%2d:%2d", &oh, &om) == 2) {
      std::int64_t offset = static_cast<std::int64_t>(oh) * 3600000 + static_cast<std::int64_t>(om) * 60000;
      ms += s[zone] == '+' ? -offset : offset;
    }
  }
  out = ms;
  return true;
}

std::string path_dirname(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string path_basename(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string path_join(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string path_absolute(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    char buf[1024];
    if (getcwd(buf, sizeof buf)) return path_join(buf, path);
  }
  return std::string(path);
}

bool path_is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

MappedFile::MappedFile(MappedFile&& o) noexcept : data(o.data), size(o.size) {
  o.data = nullptr;
  o.size = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    reset();
    data = o.data;
    size = o.size;
    o.data = nullptr;
    o.size = 0;
  }
  return *this;
}

bool MappedFile::open_read(const std::string& path, Error& error) {
  reset();
  // Non-blocking, so a FIFO is refused by the check below instead of blocking the open.
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) {
    error.set("file_unreadable", "Could not open " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    error.set("file_unreadable", "Session path is not a regular file: " + path);
    return false;
  }
  if (st.st_size == 0) {
    ::close(f);
    return true;
  }
  void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, f, 0);
  int map_errno = errno;
  // The mapping outlives the descriptor.
  ::close(f);
  if (p == MAP_FAILED) {
    error.set("file_unreadable", "Could not map " + path + ": " + std::strerror(map_errno));
    return false;
  }
  // Readers walk the file front to back once.
  madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
  data = static_cast<const char*>(p);
  size = static_cast<std::size_t>(st.st_size);
  return true;
}

void MappedFile::reset() {
  if (data && size > 0) munmap(const_cast<char*>(data), size);
  data = nullptr;
  size = 0;
}

bool list_directory(const std::string& path, std::vector<DirEntryInfo>& out, Error& error) {
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    error.set("directory_unreadable", "Could not open directory " + path + ": " + std::strerror(errno));
    return false;
  }
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (stat(path_join(path, name).c_str(), &st) != 0) continue;
    DirEntryInfo info;
    info.name = name;
    info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    info.size = static_cast<std::int64_t>(st.st_size);
    out.push_back(std::move(info));
  }
  closedir(dir);
  return true;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kc
