// The GPU lock file: where it lives and how it is opened.
//
//   auto where = gpu_lock::resolve_lock_path(option_value);   // --lock, env, default
//   gpu_lock::OpenedLockFile f = gpu_lock::open_lock_file(where.path, gpu_lock::LockOpen::create);
//   if (f.fd < 0) fail(f.error_text);
//
// The default path sits in the world-writable /tmp, so the file is never opened through
// a symbolic link and a file that belongs to another user is refused: either could let
// another user hold or redirect this user's lock.
#pragma once

#include <string>
#include <string_view>

namespace gpu_lock {

inline constexpr char kDefaultLockPath[] = "/tmp/kestrum-gpu.lock";
// Older tools lock this name; it is kept as a link to the default path.
inline constexpr char kCompatibilityLinkPath[] = "/tmp/tavrel-gpu.lock";
inline constexpr char kLockPathVariable[] = "KESTRUM_GPU_LOCK";

struct LockPath {
  std::string path;
  bool is_default = false;  // neither the option nor the environment named a path
};

// `option_value` when not empty; else $KESTRUM_GPU_LOCK when set and not empty; else
// the default path.
LockPath resolve_lock_path(std::string_view option_value);

// Creates the symbolic link `link_path` -> `target` when nothing at all is there (not
// even a dangling link). Failures are ignored: the link only helps older tools.
void ensure_compatibility_link(const char* link_path, const char* target);

enum class LockOpen {
  inspect,  // read-only; a missing file is not created
  create,   // read and write; created when missing (mode 0600)
};

struct OpenedLockFile {
  int fd = -1;      // close-on-exec; -1 on failure
  int error = 0;    // errno of the failure
  std::string error_text;  // the system's text, or a clearer sentence for a link or a
                           // file of another user
};

// Opens the lock file without following a symbolic link in its last component and
// without blocking, and refuses anything but a regular file (a FIFO, a device, a
// folder) and a file whose owner is not this process's effective user.
OpenedLockFile open_lock_file(const std::string& path, LockOpen mode);

}  // namespace gpu_lock
