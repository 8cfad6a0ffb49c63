// File and process toolbox shared by every velinto-rt module: private directories,
// crash-safe file replacement, JSON files, UTC timestamps, random ids, a child runner
// with a time limit, and the lookup of the agent process that started this run.
//
//   if (auto s = ensure_private_dir(dir); !s) return s.error();
//   write_json_file_atomic(dir / "x.json", value);
//   std::string id = random_hex_id();   // lower-case v4 UUID text
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

namespace fs = std::filesystem;

// Creates the directory with its parents; refuses a symlink or a directory of another
// user ("unsafe_directory"); narrows group/other access to 0700.
Status ensure_private_dir(const fs::path& dir);

// Writes `bytes` to a 0600 temporary sibling "{name}.{pid}.{uuid}.tmp", flushes it,
// renames it over `target` and flushes the directory. The target is replaced whole or
// left untouched.
Status write_file_atomic(const fs::path& target, std::string_view bytes);

// Writes all of `bytes` to `fd`, going on after short writes and EINTR; "io" otherwise.
Status write_all_fd(int fd, std::string_view bytes);
// fsync() that goes on after EINTR: 0, or -1 with errno set.
int fsync_retry(int fd);

// Flushes the directory that contains `path`; every failure is ignored.
void sync_parent_dir(const fs::path& path);

// Compact JSON plus "\n", written with write_file_atomic.
Status write_json_file_atomic(const fs::path& target, const json::value& value);

// nullopt for a missing file; "io" for other read failures; "json" for bad content.
Result<std::optional<json::value>> read_json_value_file(const fs::path& path);

// Reads a whole file; errno-based "io" error on failure.
Result<std::string> read_text_file(const fs::path& path);
// The whole content of a regular file. Opens without blocking and refuses anything else
// (a FIFO would wait for a writer, /dev/zero would never end) with an "io" error.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// UTC text "YYYY-MM-DDTHH:MM:SS.mmmZ" of milliseconds since the epoch.
std::string format_iso_timestamp_ms(std::int64_t ms);
std::string rt_now_timestamp();
// Wall clock in whole milliseconds since the epoch; 0 before it.
std::int64_t now_unix_millis();

// Lower-case version-4 UUID text from the system entropy source.
std::string random_hex_id();
std::string hex_lower(std::string_view bytes);
// Lower-cases every character by the Unicode case mapping ("ÄBC" -> "äbc"); text that is
// not UTF-8 has only its ASCII letters lowered.
std::string unicode_lower(std::string_view text);
std::string to_base36(std::uint64_t n);
// Fills `out` from getentropy; aborts the program when the source fails.
void fill_random(void* out, std::size_t size);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // full environment, or inherit
  std::optional<std::string> cwd;
};
struct CommandResult {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};
// Runs the child with pipes; kills it at the deadline ("timeout", "timed out after {s}s").
Result<CommandResult> run_command_with_timeout(const CommandSpec& cmd,
                                               const std::optional<std::string>& input,
                                               std::chrono::nanoseconds limit);

// The agent process behind this run, skipping shells a hook command line adds.
pid_t harness_process_pid();

// Opens (creating, 0600) and flock()s the file exclusively, retrying every 25 ms
// until `seconds` pass. Returns the descriptor holding the lock, or -1.
int lock_file_exclusive_timeout(const fs::path& path, unsigned seconds);

// The process's current directory as text ("" when it cannot be read).
std::string current_dir_string();

}  // namespace velinto_rt
