#include "base/log.hpp"

#include "base/time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace base::log {
namespace {

std::atomic<Level> g_level{Level::info};
std::mutex g_mutex;
int g_fd = 2;  // guarded by g_mutex

const char* name(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void set_level(Level l) { g_level = l; }
Level level() { return g_level; }

std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "error") return Level::error;
  return std::nullopt;
}

Result<void> to_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"io_error", "Could not open the log " + path.string() + ": " + std::strerror(errno) + "."};
  std::lock_guard lock(g_mutex);
  if (g_fd != 2) ::close(g_fd);
  g_fd = fd;
  return {};
}

void to_stderr() {
  std::lock_guard lock(g_mutex);
  if (g_fd != 2) ::close(g_fd);
  g_fd = 2;
}

void write(Level l, std::string_view message) {
  if (l < g_level.load()) return;
  std::string line = time::iso8601_ms(time::now());
  line += ' ';
  line += name(l);
  line += ' ';
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  std::lock_guard lock(g_mutex);
  // One write per line, so lines from several processes sharing the file stay whole.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(g_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a logging failure
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace base::log
