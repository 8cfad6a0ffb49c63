// The documents kestrum-gpu-lock prints and writes: the status document, the run
// receipt (schema version 3), the lock file's content and their timestamps. Other
// programs parse them, so the bytes are fixed: member order, spacing and number formats.
//
//   std::string doc = gpu_lock::format_status_document(gpu_lock::read_lock_status(p, kw),
//                                                      gpu_lock::wall_clock_now());
//   std::fputs(doc.c_str(), stdout);
#pragma once

#include "gpu-lock/lock_status.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace gpu_lock {

// A UTC timestamp such as 2025-03-04T05:06:07.123456Z for `unix_seconds` (microseconds
// kept). utc_timestamp_now() reads the wall clock.
std::string format_utc_timestamp(long long seconds, long microseconds);
std::string utc_timestamp_now();

// Appends `value` as a JSON string: control bytes as \u00XX, quote and backslash
// escaped, every other byte (UTF-8 included) unchanged.
void append_json_string(std::string& out, std::string_view value);

// The status document, with "held_seconds" measured against `now` (wall clock).
std::string format_status_document(const LockStatus& status, double now);

struct Receipt {
  std::string runner_path;
  std::string lock_path;
  int runner_pid = 0;
  std::string request_at;
  std::string acquired_at;
  std::string released_at;
  double wait_seconds = 0;
  std::vector<std::string> command;
  int child_pid = 0;
  std::string child_completed_at;
  int child_exit_code = 0;
};
std::string format_receipt_document(const Receipt& receipt);

// The two lines a run writes into the lock file while it holds it.
std::string format_lock_file_content(int child_pid, const std::string& acquired_at);

}  // namespace gpu_lock
