// The per-harness step of "install" and "uninstall": walks the harness names, skips
// harnesses whose program is missing (install all), runs the installer, or removes the
// runtime's plug-ins, generated Codex personas and install receipt.
//
//   HarnessPlaces places = default_harness_places();
//   for (auto& item : harness_install_results("all", "uninstall", places)) ...
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

extern const char* const kHarnessNames[5];  // claude, codex, cursor, agy, pi
extern const char* const kRuntimePluginId;  // "kestrum@kestrum-runtime"

// What the install step needs of the installer (the runtime's command line supplies the
// full versions; the defaults here only know what this step itself specifies).
struct HarnessPlaces {
  // The harness program: $VELINTO_RT_<NAME>_CLI when it names a file, else none.
  std::function<std::optional<std::filesystem::path>(const std::string&)> find_cli;
  // Runs the program with a time limit; failures are ignored by removal.
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&, int)> run_cli;
  // The harness's plug-in location under the home folder; none when not known.
  std::function<std::optional<std::filesystem::path>(const std::string&)> plugin_dir;
  std::function<json::object(const std::string&)> install_status;
  std::function<json::object(const std::string&)> install;
};
HarnessPlaces default_harness_places();

std::filesystem::path rt_state_path(const std::string& harness);

// One result item per harness acted on. `target` is "all" or a harness name.
std::vector<json::object> harness_install_results(const std::string& target,
                                                  const std::string& verb,
                                                  const HarnessPlaces& places);

// `velinto-rt uninstall [harness|all]`: prints {"results": [...]}; returns the exit status.
int run_uninstall_command(const std::vector<std::string>& args);

}  // namespace velinto_rt
