#include "runtime/process_records.hpp"

#include "runtime/paths.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {
std::filesystem::path process_record_path(int pid) {
  return runtime_state_dir() / "procs" / (std::to_string(pid) + ".json");
}
}  // namespace

Status write_process_record(const std::string& harness, int pid, const std::string& session_id,
                            const std::string& thread_id, const std::string& cwd,
                            const std::optional<std::string>& transcript_path) {
  auto path = process_record_path(pid);
  if (auto old = read_json_value_file(path); old && *old && (*old)->is_object()) {
    const json::value& r = **old;
    auto same = [&](const char* key, const std::string& value) {
      const json::value* v = member(r, key);
      return v && v->is_string() && v->get_string() == value;
    };
    if (same("session_id", session_id) && same("harness", harness) && same("thread_id", thread_id) && same("cwd", cwd))
      return {};
  }
  if (auto s = ensure_private_dir(path.parent_path()); !s) return s.error();
  json::object record;
  record["harness"] = harness;
  record["pid"] = pid;
  record["session_id"] = session_id;
  record["thread_id"] = thread_id;
  record["cwd"] = cwd;
  record["transcript_path"] = transcript_path ? json::value(*transcript_path) : json::value(nullptr);
  return write_json_file_atomic(path, record);
}

std::optional<json::value> read_process_record(int pid) {
  auto v = read_json_value_file(process_record_path(pid));
  if (!v || !*v) return std::nullopt;
  return std::move(**v);
}

std::optional<std::filesystem::path> transcript_pointer_path(const std::string& key) {
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos)
    return std::nullopt;
  return runtime_state_dir() / "transcripts" / key;
}

void remember_thread_transcript(const std::string& key, const std::string& path) {
  auto file = transcript_pointer_path(key);
  if (!file) return;
  if (auto old = read_text_file(*file); old && *old == path) return;
  if (!ensure_private_dir(file->parent_path())) return;
  (void)write_file_atomic(*file, path);
}

}  // namespace velinto_rt
