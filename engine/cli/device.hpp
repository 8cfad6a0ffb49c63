// Who this device is on the command line: the author label of every memory edit.
#pragma once

#include <string>

namespace brisel::cli {

// BRISEL_DEVICE when set and valid UTF-8, else USER, else "local-surface".
std::string resolve_device();

}  // namespace brisel::cli
