#include "base/xdg.hpp"

#include "base/atomic_file.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace base::xdg {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

Result<fs::path> from_env_or_home(const char* name, const char* below_home) {
  if (auto p = absolute_env(name)) return *p;
  auto home = home_dir();
  if (!home) return home.error();
  return *home / below_home;
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto p = absolute_env("HOME")) return *p;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return Error{"no_home", "No home folder: HOME is not set and the user has no entry in the password database."};
}

Result<fs::path> config_home() { return from_env_or_home("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> data_home() { return from_env_or_home("XDG_DATA_HOME", ".local/share"); }
Result<fs::path> cache_home() { return from_env_or_home("XDG_CACHE_HOME", ".cache"); }
Result<fs::path> state_home() { return from_env_or_home("XDG_STATE_HOME", ".local/state"); }

Result<fs::path> runtime_dir() {
  if (auto p = absolute_env("XDG_RUNTIME_DIR")) return *p;
  auto cache = cache_home();
  if (!cache) return cache.error();
  fs::path dir = *cache / ("runtime-" + std::to_string(::geteuid()));
  if (auto r = create_private_dir(dir); !r) return r.error();
  return dir;
}

}  // namespace base::xdg
