// Who holds the GPU lock: probes the lock file without waiting and without changing
// anything lasting, then scans the processes of the system for the holder's job and for
// competing GPU consumers outside it.
//
//   gpu_lock::LockStatus s = gpu_lock::read_lock_status(path, gpu_lock::kToolConsumerKeywords);
//   if (s.open_error) report(s.open_error);
//   else if (s.holder_alive) show(s.holder_pid, s.active_process_name);
//
// Shared by `kestrum-gpu-lock status` and the native core's status entry; both write
// their own document from this record:
//  - the tool fails on open_error / inspect_error; the core reads both as a free lock
//    (the record already says locked == false, no holder);
//  - holder members are null unless holder_alive;
//  - held time: the tool prints now - holder_start_time with one decimal; the core uses
//    whole seconds (floor(now) - floor(holder_start_time)); null when the start is
//    unknown or in the future.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpu_lock {

// Process-name fragments (matched ignoring case) of known GPU programs.
// kestrum-gpu-lock status:
inline constexpr std::string_view kToolConsumerKeywords[] = {
    "zantheric", "hollin-runner", "r7-blaze", "r7-runner", "kestrum-judge", "qx11_", "ollama", "llama"};
// the native core's status entry:
inline constexpr std::string_view kCoreConsumerKeywords[] = {
    "zantheric", "r7-runner", "qx11_", "sarnoth", "ollama", "llama"};

inline constexpr size_t kMaxCompetingConsumers = 64;

struct Consumer {
  int pid = 0;
  std::string name;
  friend bool operator==(const Consumer&, const Consumer&) = default;
};

struct LockStatus {
  std::string lock_path;

  // Why the file could not be probed (errno values; 0 when fine). A missing file is
  // not an error: it reads as a free lock. See open_lock_file_for_status for the
  // refusal of links and of other users' files.
  int open_error = 0;
  std::string open_error_text;  // a sentence for the user when open_error is set
  int inspect_error = 0;        // flock failed other than "would block"

  bool locked = false;  // another process holds the lock right now
  int holder_pid = -1;  // the pid written in the lock file, when there was one
  bool holder_alive = false;  // holder_pid >= 1 and a signal-0 probe of it succeeded
  int holder_process_group = -1;  // -1 when its process record could not be read
  std::string process_name;       // the holder's name (may be empty)
  std::string acquired_at;        // the lock file's second line when 1 to 63 bytes
  std::optional<double> holder_start_time;  // wall clock, seconds since the epoch
  std::uint64_t holder_cpu_nanoseconds = 0;  // the holder's job, the holder included
  int active_pid = -1;  // the job's working process: the highest non-wrapper pid
  std::string active_process_name;
  std::vector<Consumer> competing_consumers;  // at most kMaxCompetingConsumers
};

// Probes `lock_path` (used as given; see resolve_lock_path for defaults) and scans the
// processes. Never throws on file or process errors; they show in the record. The scan
// runs even when the file is missing or could not be probed.
LockStatus read_lock_status(const std::string& lock_path, std::span<const std::string_view> consumer_keywords);

// True for the names of processes that only wrap the real work: "sh", "bash", "zsh",
// "caffeinate" and "kestrum-gpu-lock".
bool is_wrapper_process(std::string_view name);

// True when `name` contains one of `keywords`, ignoring case.
bool matches_consumer_keyword(std::string_view name, std::span<const std::string_view> keywords);

// What the lock file says, from up to 127 bytes read from its start: the leading
// decimal number (0 when there is none) and the text after the first line feed up to
// the next carriage return or line feed, kept only when 1 to 63 bytes long.
struct LockFileContent {
  long pid = 0;
  std::string acquired_at;
};
LockFileContent parse_lock_file_content(std::string_view bytes);

}  // namespace gpu_lock
