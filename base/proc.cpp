#include "base/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base::proc {

std::optional<Stat> parse_stat(std::string_view text) {
  // "pid (comm) state ppid pgrp ...": the name may itself hold spaces and parentheses,
  // so it runs from the first "(" to the last ")".
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= text.size()) {
    return std::nullopt;
  }
  Stat s;
  s.pid = static_cast<pid_t>(std::strtol(std::string(text.substr(0, open)).c_str(), nullptr, 10));
  s.command = std::string(text.substr(open + 1, close - open - 1));

  // Fields after the name, counted from 0 = state (field 3 of proc(5)); 19 = starttime.
  std::string rest(text.substr(close + 2));
  const char* cursor = rest.c_str();
  unsigned long long fields[20] = {};
  for (int index = 0; index < 20; ++index) {
    if (*cursor == '\0') return std::nullopt;
    if (index == 0) {  // the state is a letter, not a number
      s.state = *cursor;
      while (*cursor != '\0' && *cursor != ' ') ++cursor;
    } else {
      char* end = nullptr;
      fields[index] = std::strtoull(cursor, &end, 10);
      if (end == cursor) return std::nullopt;
      cursor = end;
    }
    while (*cursor == ' ') ++cursor;
  }
  s.parent_pid = static_cast<pid_t>(fields[1]);
  s.process_group = static_cast<pid_t>(fields[2]);
  s.user_ticks = fields[11];
  s.system_ticks = fields[12];
  s.start_ticks = fields[19];
  return s;
}

namespace {
std::optional<std::string> read_proc_path(const std::string& path);
}  // namespace

std::optional<std::string> read_file(pid_t pid, std::string_view name) {
  return read_proc_path("/proc/" + std::to_string(pid) + "/" + std::string(name));
}

std::optional<std::string> read_system_file(std::string_view name) {
  return read_proc_path("/proc/" + std::string(name));
}

namespace {
std::optional<std::string> read_proc_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // /proc files report size 0, so read until the end.
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > (1u << 16)) break;
  }
  ::close(fd);
  return content;
}
}  // namespace

std::optional<Stat> read_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file(pid, "stat");
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

std::vector<pid_t> list_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

std::uint64_t ticks_per_second() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
}

namespace {

// A local address of /proc/net/tcp{,6} ("0100007F:1F90"): loopback or wildcard, and its port.
bool loopback_or_any(std::string_view hex_address) {
  if (hex_address.size() == 8) return hex_address == "00000000" || hex_address.substr(6) == "7F";  // 127.x.x.x
  if (hex_address.size() == 32)
    return hex_address == "00000000000000000000000000000000" ||
           hex_address == "00000000000000000000000001000000" ||  // ::1
           (hex_address.substr(0, 16) == "0000000000000000" && hex_address.substr(16, 8) == "FFFF0000" &&
            hex_address.substr(30) == "7F");  // ::ffff:127.x.x.x
  return false;
}

}  // namespace

std::optional<uid_t> parse_tcp_listener_uid(std::string_view table, std::uint16_t port) {
  size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 8 || fields[3] != "0A") continue;  // 0A: listening
    const auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string port_hex(fields[1].substr(colon + 1));
    if (std::strtoul(port_hex.c_str(), nullptr, 16) != port || !loopback_or_any(fields[1].substr(0, colon))) continue;
    const std::string uid_text(fields[7]);
    char* rest = nullptr;
    const unsigned long uid = std::strtoul(uid_text.c_str(), &rest, 10);
    if (rest && *rest == '\0' && !uid_text.empty()) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_listener_uid(std::uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    int fd = ::open(table, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (auto uid = parse_tcp_listener_uid(text, port)) return uid;
  }
  return std::nullopt;
}

}  // namespace base::proc
