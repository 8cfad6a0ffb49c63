// Where clients find the control endpoint: the support folder (0700), the control file
// "control.json" in it ({"pid","token","url"}, 0600, replaced in one step, removed at
// quit), the `velinto` wrapper command in its "bin" folder, and the environment a tab's
// child gets to reach the endpoint as itself.
//
//   auto dir = supportDirectory();                       // $XDG_DATA_HOME/Velinto
//   writeControlFile(dir, {port, token});
//   installCommand(dir, "/usr/bin/velinto");             // bin/velinto runs `velinto --control`
#pragma once

#include "base/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace velinto::control {

struct Endpoint {
  uint16_t port = 0;
  std::string token;
};

// $XDG_DATA_HOME/Velinto (else ~/.local/share/Velinto); computed on every call.
std::filesystem::path supportDirectory();
// Creates the folder with missing parents and makes it 0700, also when it already existed
// with wider permissions. Errors: "io_error", "unsafe_path".
base::Result<void> ensureSupportDirectory(const std::filesystem::path& dir);

// Compact JSON with sorted keys: {"pid":N,"token":"...","url":"http://127.0.0.1:P/mcp"}.
std::string controlFileText(const Endpoint& endpoint, pid_t pid);
base::Result<void> writeControlFile(const std::filesystem::path& dir, const Endpoint& endpoint, pid_t pid);
// Removes control.json when it still names `pid` (a later instance's file is left alone).
void removeControlFile(const std::filesystem::path& dir, pid_t pid);

// "#!/bin/sh\nexec '<path>' --control \"$@\"\n", the path in single quotes.
std::string commandScript(const std::filesystem::path& executable);
// Writes bin/velinto (0755) unless it already holds exactly the script.
base::Result<void> installCommand(const std::filesystem::path& dir, const std::filesystem::path& executable);

// VELINTO_CONTROL_FILE, VELINTO_SURFACE_ID (upper-case) and VELINTO_CONTROL_TOKEN, the
// surface's own token, by which the endpoint knows the caller.
std::map<std::string, std::string> controlEnvironment(const std::filesystem::path& dir, const std::string& surfaceId,
                                                      const std::string& surfaceToken);

}  // namespace velinto::control
