#include "engine/board/owner_probes.hpp"

#include "base/process.hpp"
#include "base/utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brisel::board {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

base::Result<base::process::Output> run_lister(std::uint32_t pid) {
  base::process::Options o{.argv = {"/bin/ps", "-p", std::to_string(pid), "-o", "lstart="},
                           .env_set = {{"LC_ALL", "C"}}};
  auto out = base::process::run(o, std::chrono::seconds(30));
  if (!out) return board_failure("Socket owner ps failed: " + out.error().message);
  return out;
}

}  // namespace

base::Result<std::string> read_recorded_process_start_time(std::int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return base::Error{"process", "Process identity unavailable PID" + std::to_string(pid)};
  return read_process_start_time(static_cast<std::uint32_t>(pid));
}

base::Result<std::string> read_process_start_time(std::uint32_t pid) {
  auto out = run_lister(pid);
  if (!out) return out.error();
  if (!out->status.success())
    return board_failure("Process identity unavailable PID" + std::to_string(pid) + ": " + base::utf8::lossy(out->err));
  std::string start(trim(out->out));
  if (start.empty()) return board_failure("Process exited during identity check");
  if (!base::utf8::is_valid(start)) return board_failure("Process start time is not UTF-8");
  return start;
}

base::Result<void> validate_owner_pid_start(std::uint32_t pid, std::string_view start) {
  if (pid == 0 || start.empty() || trim(start) != start) return board_failure("Board owner PID/start invalid");
  return {};
}

base::Result<void> probe_prior_owner(std::uint32_t pid, std::string_view recorded_start) {
  if (auto r = validate_owner_pid_start(pid, recorded_start); !r) return r;
  auto out = run_lister(pid);
  if (!out) return out.error();
  if (out->status.exited() && out->status.code == 1) return {};  // no such process
  if (!out->status.success()) return board_failure("Socket owner ps failed: " + base::utf8::lossy(out->err));
  // One run answers both questions: a pid that runs with another start time was reused.
  if (trim(out->out) == recorded_start) return board_failure("Prior board socket PID/start still alive");
  return {};
}

base::Result<std::optional<FileIdentity>> inspect_existing_socket(const fs::path& socket_path) {
  struct ::stat st {};
  if (::lstat(socket_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return system_failure(socket_path, errno);
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600 || st.st_nlink != 1)
    return board_failure("Existing board socket owner/type/mode differs");
  return std::optional<FileIdentity>(identity_of(st));
}

base::Result<void> check_socket_path(const fs::path& socket_path) {
  const std::string& text = socket_path.native();
  if (text.size() > kMaxSocketPathBytes || text.find('\0') != std::string::npos)
    return board_failure("Socket path invalid/too long");
  return {};
}

base::Result<void> probe_socket_liveness(const fs::path& socket_path) {
  if (auto r = check_socket_path(socket_path); !r) return r;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return board_failure(std::string("Board socket liveness unresolved: ") + std::strerror(errno));
  UniqueFd probe(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return board_failure("Board socket has a live kernel listener; cleanup refused");
  if (errno == ECONNREFUSED) return {};
  return board_failure(std::string("Board socket liveness unresolved: ") + std::strerror(errno));
}

}  // namespace brisel::board
