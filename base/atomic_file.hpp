// Private files: whole-file writes that are atomic and durable, private folders, and
// journals that several processes append to.
//
//   if (auto r = base::write_private_file(dir / "settings.json", text); !r) report(r.error());
//   auto text = base::read_private_file(dir / "settings.json");
//   base::append_line_locked(dir / "journal.jsonl", R"({"event":"start"})");
//
// Promises:
//  - write_file_atomic writes a temporary beside the target, fsyncs it, renames it over
//    the target and fsyncs the folder: after a crash the target holds the old content or
//    the new, never a mix. A symlink at the target is replaced, never written through.
//  - Private paths (write_private_file, read_private_file, append_line_locked) are opened
//    without following a symlink in their last component, and are created 0600.
//  - create_private_dir makes missing folders 0700; an existing last folder must be a
//    real folder we own, and loses any group/other permissions. write_private_file
//    creates a missing folder the same way but leaves an existing one as it is (so
//    writing into $HOME or /tmp never changes their modes).
//  - append_line_locked holds an exclusive flock while it writes and fdatasyncs, so lines
//    from concurrent writers (threads or processes) never interleave.
//
// Error codes: "io_error" (with the path and the system's reason), "not_found",
// "unsafe_path" (a symlink, a non-regular file, or a folder owned by someone else),
// "too_large", "invalid_argument".
#pragma once

#include "base/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Atomically replaces `path` with `content`, created with `mode` (before the umask).
// The folder must exist.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Creates the folder (0700) when missing, then write_file_atomic(path, content, 0600).
Result<void> write_private_file(const std::filesystem::path& path, std::string_view content);

// Creates `dir` and any missing parents (created ones 0700) and makes sure `dir` itself
// is a private folder: not a symlink, owned by us, mode 0700.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Reads a whole regular file without following a symlink at `path`. "not_found" when
// missing; "too_large" past `max_bytes`.
Result<std::string> read_private_file(const std::filesystem::path& path, size_t max_bytes = 64u << 20);

// Appends `line` plus '\n' to `path` (created 0600) under an exclusive lock, then syncs.
// `line` must not contain '\n' ("invalid_argument").
Result<void> append_line_locked(const std::filesystem::path& path, std::string_view line);

}  // namespace base
