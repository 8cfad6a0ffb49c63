// Copies the app's own kestrum-gpu-lock to ~/.local/bin, so jobs started from any
// terminal queue on the same GPU lock. The installer compares the installed copy with the
// app's, and installs or replaces it whole on request; it keeps no state.
//
//   auto installer = GpuLockInstaller::forThisApp();
//   if (installer.state() != GpuLockInstaller::State::current) installer.install();  // throws
#pragma once

#include <filesystem>
#include <optional>

namespace velinto::control {

class GpuLockInstaller {
 public:
  enum class State { unavailable, missing, current, different };

  // The app's copy beside the running executable, installed under the user's home.
  static GpuLockInstaller forThisApp();
  GpuLockInstaller(std::optional<std::filesystem::path> appCopy, const std::filesystem::path& home);

  // ~/.local/bin/kestrum-gpu-lock
  const std::filesystem::path& target() const { return target_; }
  // The app's own copy, when it is an executable file.
  std::optional<std::filesystem::path> bundled() const;
  // Never throws: a file that cannot be read counts as different.
  State state() const;
  // Installs or replaces the target in one rename. Throws CommandFailure "This build has
  // no bundled kestrum-gpu-lock." or the file system's error; a failed step leaves the
  // installed file as it was and no temporary copy behind.
  void install() const;

 private:
  std::optional<std::filesystem::path> appCopy_;
  std::filesystem::path target_;
};

}  // namespace velinto::control
