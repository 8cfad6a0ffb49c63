// The build-command classifier and the GPU lock status. Both agree with kestrum-gpu-lock
// by construction: they call the lock tool's own classifier (with the native core's rule
// set) and its own lock file and /proc reader, and only write the core's document here.
#include <cmath>
#include <ctime>

#include "capi/operations.hpp"
#include "gpu-lock/build_classifier.hpp"
#include "gpu-lock/lock_file.hpp"
#include "gpu-lock/lock_status.hpp"

namespace kc {

bool shell_is_pure_cpu_build(const std::string& command) { return gpu_lock::shell_is_pure_cpu_build(command); }

Json gpu_lock_status(const std::string& lock_path) {
  const std::string path = gpu_lock::resolve_lock_path(lock_path).path;
  gpu_lock::LockStatus s = gpu_lock::read_lock_status(path, gpu_lock::kCoreConsumerKeywords);
  const bool live = s.holder_alive;
  Json out = Json::object();
  out.put("locked", Json::boolean_value(s.locked));
  out.put("lock_path", Json::string_value(path));
  out.put("holder_pid", live ? Json::number_value(s.holder_pid) : Json());
  out.put("process_name", live ? Json::string_value(s.process_name) : Json());
  out.put("active_pid", live ? Json::number_value(s.active_pid) : Json());
  out.put("active_process_name", live ? Json::string_value(s.active_process_name) : Json());
  out.put("acquired_at", live && !s.acquired_at.empty() ? Json::string_value(s.acquired_at) : Json());
  Json held;
  if (live && s.holder_start_time) {
    double now = static_cast<double>(std::time(nullptr));
    double start = std::floor(*s.holder_start_time);
    if (start <= now) held = Json::number_value(now - start);
  }
  out.put("held_seconds", std::move(held));
  out.put("holder_cpu_seconds",
          live ? Json::number_value(static_cast<double>(s.holder_cpu_nanoseconds) / 1e9) : Json());
  Json consumers = Json::array();
  for (const auto& c : s.competing_consumers) {
    Json item = Json::object();
    item.put("pid", Json::number_value(c.pid));
    item.put("name", Json::string_value(c.name));
    consumers.push(std::move(item));
  }
  out.put("competing_consumers", std::move(consumers));
  return out;
}

}  // namespace kc
