// The lock tool kestrum-gpu-lock for jobs started outside the app: the app's own copy sits
// beside its executable; installing copies it to ~/.local/bin so that jobs started from
// any terminal queue on the same lock.
//
//   if (GpuLockInstaller::state() == GpuLockInstaller::State::missing) GpuLockInstaller::install();
//
// Both touch only the file system and block; call them off the main executor.
#pragma once

#include <filesystem>
#include <optional>

namespace velinto::workspace {

struct GpuLockInstaller {
  enum class State { unavailable, missing, current, different };

  // ~/.local/bin/kestrum-gpu-lock under the user's home folder.
  static std::filesystem::path target();
  // The app's own copy (beside the running executable), when it is executable.
  static std::optional<std::filesystem::path> bundled();

  // unavailable without an own copy; missing when the target is not an executable file;
  // current when both files read alike; different otherwise (also when one cannot be read).
  static State state() { return state(bundled(), target()); }
  // Copies the own copy beside the target under a temporary name, makes it 0755 and puts it
  // in place in one rename. Throws CommandFailure "This build has no bundled
  // kestrum-gpu-lock." without an own copy, else the file system's error.
  static void install() { install(bundled(), target()); }

  static State state(const std::optional<std::filesystem::path>& bundled, const std::filesystem::path& target);
  static void install(const std::optional<std::filesystem::path>& bundled, const std::filesystem::path& target);
};

}  // namespace velinto::workspace
