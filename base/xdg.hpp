// XDG base folders for config, data, cache, state and runtime files.
//
//   auto dir = base::xdg::config_home();        // $XDG_CONFIG_HOME or ~/.config
//   if (dir) settings = *dir / "velinto" / "settings.json";
//
// An XDG_* variable counts only when it holds an absolute path; otherwise the default
// under HOME applies (HOME from the environment, else the password database). The
// functions only compute paths and create nothing, except runtime_dir's fallback.
// Error "no_home" when no home folder can be found.
#pragma once

#include "base/result.hpp"

#include <filesystem>

namespace base::xdg {

Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> config_home();  // XDG_CONFIG_HOME, ~/.config
Result<std::filesystem::path> data_home();    // XDG_DATA_HOME,   ~/.local/share
Result<std::filesystem::path> cache_home();   // XDG_CACHE_HOME,  ~/.cache
Result<std::filesystem::path> state_home();   // XDG_STATE_HOME,  ~/.local/state

// XDG_RUNTIME_DIR when set to an absolute path. Without it (no login session), a private
// 0700 folder "runtime-<uid>" under cache_home(), created if missing.
Result<std::filesystem::path> runtime_dir();

}  // namespace base::xdg
