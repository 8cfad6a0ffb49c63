// Ends the process (status 0) when a given parent process exits: a pidfd polled by a
// detached thread. Set up before any other check, so a server whose parent is already
// gone leaves silently.
#pragma once

namespace qx11::orn {

// Only for pid > 1. Exits 0 at once when the process does not exist; exits 1 with a
// "qx11-orn: pidfd_open(<pid>) failed: ..." line when it cannot be watched.
void qx11StartParentWatcher(int pid, const char* label);

}  // namespace qx11::orn
