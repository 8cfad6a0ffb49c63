#include "model-server/server/parent_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qx11::orn {

void qx11StartParentWatcher(int pid, const char* label) {
  if (pid <= 1) return;
  const pid_t parentBefore = ::getppid();
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) std::_Exit(0);
    std::fprintf(stderr, "%s: pidfd_open(%d) failed for --parent-pid: %s\n", label, pid, std::strerror(errno));
    std::exit(1);
  }
  // Adopted before the watch took hold: the parent is already gone.
  if (parentBefore == pid && ::getppid() != pid) std::_Exit(0);
  if (::kill(pid, 0) != 0 && errno == ESRCH) std::_Exit(0);
  try {
    std::thread([fd, pid, label] {
      pollfd p{fd, POLLIN, 0};
      for (;;) {
        const int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          std::fprintf(stderr, "%s: parent %d exited; terminating\n", label, pid);
          std::fflush(stderr);
        }
        std::_Exit(0);
      }
    }).detach();
  } catch (...) {
    std::fprintf(stderr, "%s: thread constructor failed\n", label);
    std::exit(1);
  }
}

}  // namespace qx11::orn
