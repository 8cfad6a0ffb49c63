// The host tools that work with this machine rather than with the thread: the GPU lock's
// state (from the native core) and running a GPU model command under the lock through
// kestrum-gpu-lock.
#pragma once

#include <string>

#include "runtime/json_util.hpp"

namespace velinto_rt {

Result<json::value> gpu_lock_status(const json::object& arguments);
// The run report text: exit code, output and the lock tool's receipt.
Result<json::value> gpu_lock_run(const json::object& arguments);

}  // namespace velinto_rt
