// Lock files: every read-modify-write of a shared state file (registry, work ledger,
// inbox) runs under an exclusive lock file "{resource}.lock" beside it. The lock is
// created atomically with link(2), names its holder ({"pid","token"}, plus the
// holder's start time and pid namespace so a dead holder can be told apart from a
// live one), and is removed by the holder after checking it is still its own.
//
//   auto r = with_lock_file(ledger_path, [&]() -> Result<int> { return append(); });
//   // r holds the body's result, or "lock_busy", "lock_recursive", ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/rt_error.hpp"

namespace velinto_rt {

struct LockOwner {
  std::int64_t pid = 0;
  std::string token;
  std::uint64_t start_ticks = 0;  // 0 when the writer did not record it
  std::uint64_t pid_ns = 0;       // inode of the writer's pid namespace; 0 when not recorded
};

// The inode of this process's pid namespace (0 when it cannot be read).
std::uint64_t current_pid_namespace();

// What the holder remembers between acquisition and release.
struct HeldLock {
  std::filesystem::path resource;
  std::filesystem::path lock_path;
  std::string token;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Reads and validates a lock file ("io", "lock_unreadable", "lock_invalid").
Result<LockOwner> read_lock_file_owner(const std::filesystem::path& lock_path);

// Acquires the lock of `resource`, waiting up to 3 s. A lock whose holder is provably
// gone (recorded in this pid namespace, and no such process, a zombie, or a recycled
// pid with another start time) is removed once, under a guard, and acquisition goes
// on; a dead holder that cannot be proven gone is reported ("lock_abandoned").
Result<HeldLock> acquire_lock_file(const std::filesystem::path& resource);
// Verifies the lock is still this holder's and removes it ("lock_lost", "io").
Status release_lock_file(const HeldLock& held);

// This thread's set of held resources (refuses recursion without waiting).
bool lock_held_by_this_thread(const std::filesystem::path& resource);
void note_lock_held(const std::filesystem::path& resource);
void remember_held_lock(const std::filesystem::path& resource);

void report_release_failure(const std::filesystem::path& resource, const RtError& e);

// Runs `body` (returning Result<T>) once while holding the lock of `resource`.
template <typename Body>
auto with_lock_file(const std::filesystem::path& resource, Body&& body) -> decltype(body()) {
  auto held = acquire_lock_file(resource);
  if (!held) return held.error();
  auto result = body();
  auto released = release_lock_file(*held);
  remember_held_lock(resource);
  if (result && !released) report_release_failure(resource, released.error());
  return result;
}

}  // namespace velinto_rt
