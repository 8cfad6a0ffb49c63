#include "app/workspace/gpu_lock_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "app/command/command_failure.hpp"
#include "app/command/search_paths.hpp"
#include "base/uuid.hpp"

namespace velinto::workspace {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockTool = "kestrum-gpu-lock";

bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

fs::path GpuLockInstaller::target() { return fs::path(command::userHomePath()) / ".local/bin" / kLockTool; }

std::optional<fs::path> GpuLockInstaller::bundled() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path own = self.parent_path() / kLockTool;
  if (!isExecutableFile(own)) return std::nullopt;
  return own;
}

GpuLockInstaller::State GpuLockInstaller::state(const std::optional<fs::path>& bundled, const fs::path& target) {
  if (!bundled) return State::unavailable;
  if (!isExecutableFile(target)) return State::missing;
  auto own = readWhole(*bundled);
  auto installed = readWhole(target);
  return own && installed && *own == *installed ? State::current : State::different;
}

void GpuLockInstaller::install(const std::optional<fs::path>& bundled, const fs::path& target) {
  if (!bundled) throw command::CommandFailure("This build has no bundled kestrum-gpu-lock.");
  fs::create_directories(target.parent_path());
  const fs::path staged = target.parent_path() / (".kestrum-gpu-lock." + base::Uuid::v4().str_upper());
  try {
    fs::copy_file(*bundled, staged);
    fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::rename(staged, target);  // replaces an installed file whole
  } catch (...) {
    std::error_code ec;
    fs::remove(staged, ec);
    throw;
  }
}

}  // namespace velinto::workspace
