#include "runtime/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/proc.hpp"
#include "runtime/json_util.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

using Clock = std::chrono::steady_clock;

std::set<std::filesystem::path>& held_set() {
  thread_local std::set<std::filesystem::path> held;
  return held;
}

std::filesystem::path normal_key(const std::filesystem::path& p) {
  return p.lexically_normal();
}

std::filesystem::path lock_path_of(const std::filesystem::path& resource) {
  return std::filesystem::path(resource.string() + ".lock");
}

bool pid_missing(const LockOwner& owner) {
  return owner.pid <= 0x7fffffff && ::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH;
}

// True when the recorded holder provably can no longer release the lock. Pids only
// mean something inside one pid namespace, so only locks recorded in ours qualify;
// then: the pid names no process, a zombie, or another process that reused the pid.
bool holder_is_gone(const LockOwner& owner) {
  if (owner.pid > 0x7fffffff || owner.pid_ns == 0 || owner.pid_ns != current_pid_namespace())
    return false;
  pid_t pid = static_cast<pid_t>(owner.pid);
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  auto facts = base::proc::read_stat(pid);
  if (!facts) return false;
  if (facts->state == 'Z') return true;
  return owner.start_ticks != 0 && facts->start_ticks != owner.start_ticks;
}

// Removes the lock named by `dead` when it is still that very lock and its holder is
// still gone. Reclaimers serialise on an flock of "{L}.reclaim", so no one can remove
// the dead lock and let a new holder link its own between our check and our unlink.
Status reclaim_abandoned(const std::filesystem::path& lock_path, const LockOwner& dead) {
  std::string guard_path = lock_path.string() + ".reclaim";
  int guard = ::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (guard < 0) return io_error(errno);
  while (::flock(guard, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      ::close(guard);
      return io_error(err);
    }
  }
  Status result;
  auto now = read_lock_file_owner(lock_path);
  if (now && now->token == dead.token && now->pid == dead.pid && holder_is_gone(*now)) {
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) result = io_error(errno);
    if (result) {
      std::fprintf(stderr,
                   "velinto-rt: removed abandoned lock at %s (PID %lld, token %s, is gone)\n",
                   lock_path.c_str(), static_cast<long long>(dead.pid), dead.token.c_str());
    }
  }
  ::close(guard);  // releases the flock
  return result;
}

}  // namespace

std::uint64_t current_pid_namespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/pid", &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

bool lock_held_by_this_thread(const std::filesystem::path& resource) {
  return held_set().count(normal_key(resource)) != 0;
}
void note_lock_held(const std::filesystem::path& resource) {
  held_set().insert(normal_key(resource));
}
void remember_held_lock(const std::filesystem::path& resource) {
  held_set().erase(normal_key(resource));
}

void report_release_failure(const std::filesystem::path& resource, const RtError& e) {
  std::fprintf(stderr, "velinto-rt: operation completed at %s, lock release failed: %s\n",
               resource.c_str(), error_text(e).c_str());
}

Result<LockOwner> read_lock_file_owner(const std::filesystem::path& lock_path) {
  auto text = read_text_file(lock_path);
  if (!text) return text.error();
  auto parsed = parse_json_text(trim(*text));
  if (!parsed || !parsed->is_object())
    return rt_error("lock_unreadable", "unreadable registry lock at " + lock_path.string());
  LockOwner owner;
  owner.pid = as_i64(member(*parsed, "pid")).value_or(0);
  owner.token = text_or(member(*parsed, "token"));
  if (auto t = as_i64(member(*parsed, "start_ticks")); t && *t > 0)
    owner.start_ticks = static_cast<std::uint64_t>(*t);
  if (auto n = as_i64(member(*parsed, "pid_ns")); n && *n > 0) owner.pid_ns = static_cast<std::uint64_t>(*n);
  if (owner.pid <= 0 || owner.token.empty())
    return rt_error("lock_invalid", "invalid lock owner at " + lock_path.string());
  return owner;
}

Result<HeldLock> acquire_lock_file(const std::filesystem::path& resource) {
  if (lock_held_by_this_thread(resource))
    return rt_error("lock_recursive", "recursive lock at " + resource.string());

  std::error_code ec;
  if (resource.has_parent_path()) {
    std::filesystem::create_directories(resource.parent_path(), ec);
    if (ec) return rt_error("io", ec.message());
  }

  HeldLock held;
  held.resource = resource;
  held.lock_path = lock_path_of(resource);
  held.token = random_hex_id();
  held.pid = ::getpid();
  auto self = base::proc::read_stat(held.pid);
  std::string content = "{\"pid\":" + std::to_string(held.pid) + ",\"token\":\"" + held.token +
                        "\",\"start_ticks\":" + std::to_string(self ? self->start_ticks : 0) +
                        ",\"pid_ns\":" + std::to_string(current_pid_namespace()) + "}\n";
  std::string owner_path = held.lock_path.string() + "." + held.token + ".tmp";

  int fd = ::open(owner_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  auto drop_owner_file = [&] { ::unlink(owner_path.c_str()); };
  {
    if (auto s = write_all_fd(fd, content); !s) {
      ::close(fd);
      drop_owner_file();
      return s.error();
    }
    struct stat st {};
    if (fsync_retry(fd) != 0 || ::fstat(fd, &st) != 0) {
      RtError e = io_error(errno);
      ::close(fd);
      drop_owner_file();
      return e;
    }
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    ::close(fd);
  }

  auto deadline = Clock::now() + std::chrono::seconds(3);
  bool reclaimed_once = false;
  for (;;) {
    if (::link(owner_path.c_str(), held.lock_path.c_str()) == 0) break;
    if (errno != EEXIST) {
      RtError e = io_error(errno);
      drop_owner_file();
      return e;
    }
    auto owner = read_lock_file_owner(held.lock_path);
    if (owner) {
      bool gone = holder_is_gone(*owner);
      if (gone || pid_missing(*owner)) {
        // Reclaim once per acquisition; a second dead holder in a row means something
        // else is wrong, and a person should look.
        if (gone && !reclaimed_once) {
          reclaimed_once = true;
          if (reclaim_abandoned(held.lock_path, *owner)) continue;
        }
        drop_owner_file();
        return rt_error("lock_abandoned",
                        "abandoned lock at " + held.lock_path.string() + ", PID " +
                            std::to_string(owner->pid) + ", token " + owner->token +
                            "; confirm the owner is dead and remove only this lock");
      }
    } else {
      struct stat st {};
      if (::stat(held.lock_path.c_str(), &st) == 0) {
        drop_owner_file();
        return owner.error();
      }
    }
    if (Clock::now() >= deadline) {
      drop_owner_file();
      return rt_error("lock_busy", "lock busy at " + held.lock_path.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  drop_owner_file();
  note_lock_held(resource);
  sync_parent_dir(resource);
  return held;
}

Status release_lock_file(const HeldLock& held) {
  struct stat st {};
  if (::stat(held.lock_path.c_str(), &st) != 0) return io_error(errno);
  auto owner = read_lock_file_owner(held.lock_path);
  if (!owner) return owner.error();
  if (st.st_dev != held.dev || st.st_ino != held.ino || owner->token != held.token ||
      static_cast<std::uint32_t>(owner->pid) != static_cast<std::uint32_t>(held.pid))
    return rt_error("lock_lost", "lock ownership lost at " + held.lock_path.string());
  if (::unlink(held.lock_path.c_str()) != 0) return io_error(errno);
  sync_parent_dir(held.resource);
  return {};
}

}  // namespace velinto_rt
