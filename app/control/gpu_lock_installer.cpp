#include "gpu_lock_installer.hpp"

#include "app/command/command_failure.hpp"
#include "app/command/search_paths.hpp"
#include "base/uuid.hpp"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace velinto::control {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace

GpuLockInstaller GpuLockInstaller::forThisApp() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::optional<fs::path> copy;
  if (!ec) copy = exe.parent_path() / "kestrum-gpu-lock";
  return GpuLockInstaller(copy, command::userHomePath());
}

GpuLockInstaller::GpuLockInstaller(std::optional<fs::path> appCopy, const fs::path& home)
    : appCopy_(std::move(appCopy)), target_(home / ".local/bin/kestrum-gpu-lock") {}

std::optional<fs::path> GpuLockInstaller::bundled() const {
  if (appCopy_ && isExecutableFile(*appCopy_)) return appCopy_;
  return std::nullopt;
}

GpuLockInstaller::State GpuLockInstaller::state() const {
  const auto copy = bundled();
  if (!copy) return State::unavailable;
  if (!isExecutableFile(target_)) return State::missing;
  const auto ours = readWhole(*copy);
  const auto installed = readWhole(target_);
  if (!ours || !installed) return State::different;
  return *ours == *installed ? State::current : State::different;
}

void GpuLockInstaller::install() const {
  const auto copy = bundled();
  if (!copy) throw command::CommandFailure("This build has no bundled kestrum-gpu-lock.");
  const fs::path folder = target_.parent_path();
  fs::create_directories(folder);
  const fs::path temporary = folder / (".kestrum-gpu-lock." + base::Uuid::v4().str_upper());
  try {
    fs::copy_file(*copy, temporary);
    fs::permissions(temporary, fs::perms(0755), fs::perm_options::replace);
    fs::rename(temporary, target_);  // replaces an installed file whole
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace velinto::control
