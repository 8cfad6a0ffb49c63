#include "gpu-lock/documents.hpp"

#include "base/time.hpp"

#include <chrono>
#include <cstdio>

namespace gpu_lock {
namespace {

std::string format(const char* fmt, auto... args) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

void append_member(std::string& out, const char* key, const std::string& json_value, bool last = false) {
  out += "  \"";
  out += key;
  out += "\": ";
  out += json_value;
  out += last ? "\n" : ",\n";
}

std::string json_string(std::string_view value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

}  // namespace

std::string format_utc_timestamp(long long seconds, long microseconds) {
  return base::time::iso8601_us(base::time::TimePoint(std::chrono::seconds(seconds)) +
                                std::chrono::microseconds(microseconds));
}

std::string utc_timestamp_now() { return base::time::iso8601_us(base::time::now()); }

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      out += format("\\u%04x", static_cast<unsigned>(byte));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string format_status_document(const LockStatus& status, double now) {
  const bool holder = status.holder_alive;
  const std::string null = "null";
  std::string out = "{\n";
  append_member(out, "locked", status.locked ? "true" : "false");
  append_member(out, "lock_path", json_string(status.lock_path));
  append_member(out, "holder_pid", holder ? std::to_string(status.holder_pid) : null);
  append_member(out, "process_name", holder ? json_string(status.process_name) : null);
  append_member(out, "active_pid", holder ? std::to_string(status.active_pid) : null);
  append_member(out, "active_process_name", holder ? json_string(status.active_process_name) : null);
  append_member(out, "acquired_at", holder && !status.acquired_at.empty() ? json_string(status.acquired_at) : null);
  std::string held = null;
  if (holder && status.holder_start_time && *status.holder_start_time <= now) {
    held = format("%.1f", now - *status.holder_start_time);
  }
  append_member(out, "held_seconds", held);
  append_member(out, "holder_cpu_seconds",
                holder ? format("%.3f", static_cast<double>(status.holder_cpu_nanoseconds) / 1e9) : null);
  out += "  \"competing_consumers\": [\n";
  for (size_t i = 0; i < status.competing_consumers.size(); ++i) {
    const Consumer& c = status.competing_consumers[i];
    out += "    {\"pid\": " + std::to_string(c.pid) + ", \"name\": " + json_string(c.name) + "}";
    if (i + 1 < status.competing_consumers.size()) out += ",";
    out += "\n";
  }
  if (status.competing_consumers.empty()) out += "\n";
  out += "  ]\n}\n";
  return out;
}

std::string format_receipt_document(const Receipt& r) {
  std::string command = "[";
  for (size_t i = 0; i < r.command.size(); ++i) {
    if (i > 0) command += ", ";
    append_json_string(command, r.command[i]);
  }
  command += "]";
  auto quoted = [](const std::string& timestamp) { return "\"" + timestamp + "\""; };

  std::string out = "{\n";
  append_member(out, "schema_version", "3");
  append_member(out, "runner", "{\"path\": " + json_string(r.runner_path) + "}");
  append_member(out, "lock_path", json_string(r.lock_path));
  append_member(out, "runner_pid", std::to_string(r.runner_pid));
  append_member(out, "request_at", quoted(r.request_at));
  append_member(out, "acquired_at", quoted(r.acquired_at));
  append_member(out, "released_at", quoted(r.released_at));
  append_member(out, "wait_seconds", format("%.6f", r.wait_seconds));
  append_member(out, "command", command);
  append_member(out, "child_pid", std::to_string(r.child_pid));
  append_member(out, "child_completed_at", quoted(r.child_completed_at));
  append_member(out, "child_exit_code", std::to_string(r.child_exit_code));
  append_member(out, "pass", r.child_exit_code == 0 ? "true" : "false", true);
  out += "}\n";
  return out;
}

std::string format_lock_file_content(int child_pid, const std::string& acquired_at) {
  return std::to_string(child_pid) + "\n" + acquired_at + "\n";
}

}  // namespace gpu_lock
