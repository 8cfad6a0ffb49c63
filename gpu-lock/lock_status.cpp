#include "gpu-lock/lock_status.hpp"

#include "gpu-lock/lock_file.hpp"
#include "base/proc.hpp"
#include "gpu-lock/proc_table.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace gpu_lock {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Probes the lock: free, held (then reads who wrote it), or not probeable.
void probe_lock_file(LockStatus& status) {
  OpenedLockFile file = open_lock_file(status.lock_path, LockOpen::inspect);
  if (file.fd < 0) {
    if (file.error != ENOENT) {
      status.open_error = file.error;
      status.open_error_text = file.error_text;
    }
    return;
  }
  if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(file.fd, LOCK_UN);
    ::close(file.fd);
    return;
  }
  if (errno != EWOULDBLOCK) {
    status.inspect_error = errno;
    ::close(file.fd);
    return;
  }
  status.locked = true;
  char buffer[128] = {};
  ssize_t n = ::pread(file.fd, buffer, 127, 0);
  ::close(file.fd);
  if (n <= 0) return;

  LockFileContent content = parse_lock_file_content(std::string_view(buffer, static_cast<size_t>(n)));
  if (content.pid < 1 || content.pid > 0x7fffffff) return;
  status.holder_pid = static_cast<int>(content.pid);
  // A pid of another user fails the probe with EPERM and reads as no holder.
  if (::kill(status.holder_pid, 0) != 0) return;
  status.holder_alive = true;
  status.acquired_at = content.acquired_at;
}

void describe_holder(LockStatus& status) {
  auto record = read_process(status.holder_pid);
  if (record) {
    status.process_name = record->name.empty() ? record->short_name : record->name;
    status.holder_process_group = record->process_group;
    status.holder_start_time = record->start_time;
  }
  status.active_pid = status.holder_pid;
  status.active_process_name = status.process_name;
}

// One pass over every process: the holder's job adds its CPU time and may name the
// working process; known GPU programs outside the job are competitors.
void scan_processes(LockStatus& status, std::span<const std::string_view> keywords) {
  const int self = static_cast<int>(::getpid());
  for (int pid : base::proc::list_pids()) {
    if (pid == self) continue;
    auto p = read_process(pid);
    if (!p) continue;
    const std::string& name = p->name.empty() ? p->short_name : p->name;
    bool in_job = status.holder_alive &&
                  (pid == status.holder_pid ||
                   (status.holder_process_group >= 1 && p->process_group == status.holder_process_group) ||
                   p->parent_pid == status.holder_pid);
    if (!in_job) {
      if (status.competing_consumers.size() < kMaxCompetingConsumers && matches_consumer_keyword(name, keywords)) {
        status.competing_consumers.push_back({pid, name});
      }
      continue;
    }
    status.holder_cpu_nanoseconds += p->cpu_nanoseconds;
    if (pid == status.holder_pid || is_wrapper_process(name)) continue;
    if (is_wrapper_process(status.active_process_name) || pid > status.active_pid) {
      status.active_pid = pid;
      status.active_process_name = name;
    }
  }
}

}  // namespace

bool is_wrapper_process(std::string_view name) {
  return name == "sh" || name == "bash" || name == "zsh" || name == "caffeinate" || name == "kestrum-gpu-lock";
}

bool matches_consumer_keyword(std::string_view name, std::span<const std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return contains_ignoring_case(name, k); });
}

LockFileContent parse_lock_file_content(std::string_view bytes) {
  LockFileContent content;
  // The leading decimal number, as atoi reads it: optional blanks and sign, then digits.
  size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < bytes.size() && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
  long value = 0;
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
    if (value < 0x7fffffffL * 10L) value = value * 10 + (bytes[i] - '0');
    ++i;
  }
  content.pid = negative ? -value : value;

  size_t newline = bytes.find('\n');
  if (newline != std::string_view::npos) {
    std::string_view rest = bytes.substr(newline + 1);
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.size() <= 63) content.acquired_at = std::string(line);
  }
  return content;
}

LockStatus read_lock_status(const std::string& lock_path, std::span<const std::string_view> consumer_keywords) {
  LockStatus status;
  status.lock_path = lock_path;
  probe_lock_file(status);
  if (status.holder_alive) describe_holder(status);
  scan_processes(status, consumer_keywords);
  return status;
}

}  // namespace gpu_lock
