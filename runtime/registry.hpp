// The thread registry "pi-sessions.json", shared byte for byte with the desktop app:
// "sessions" (thread id -> slug, title, role, cwd), "threads" (thread id -> lease) and
// "backends" (other harness session -> thread). Loaded whole, edited in place (unknown
// members survive in their order), saved whole with an atomic rename.
//
//   auto reg = load_thread_registry(resolve_pi_session_registry_path());
//   auto rec = registry_resolve_thread(*reg, "@calm-otter");
//   save_thread_registry(*reg);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

struct ThreadRegistry {
  std::filesystem::path path;
  json::object root;
};

struct ThreadLease {
  std::string harness;
  std::string session_id;
  std::optional<std::string> surface_id;
  std::optional<std::string> acquired_at;
};

struct ThreadRecord {
  std::string thread_id;
  std::string slug;
  std::string cwd;
  ThreadLease lease;
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<ThreadLease> previous;
  std::optional<std::string> forked_from;
  std::int64_t lease_epoch = 0;
};

struct BackendBinding {
  std::string backend_key;
  std::string harness;
  ThreadRecord record;
  bool lease_active = false;
};

Result<ThreadRegistry> load_thread_registry(const std::filesystem::path& path);
Result<ThreadRegistry> load_thread_registry_default();
Status save_thread_registry(ThreadRegistry& reg);

const json::object* registry_session_entry(const ThreadRegistry& reg, std::string_view key);
json::object& registry_object_entry(ThreadRegistry& reg, std::string_view root_key);
std::optional<std::string> resolve_registry_key(const ThreadRegistry& reg, std::string_view key);

// Outcome of resolving a reference: a record, nothing, or "slug_ambiguous".
Result<std::optional<ThreadRecord>> registry_resolve_thread(const ThreadRegistry& reg,
                                                            std::string_view reference);
std::optional<ThreadRecord> lookup_registry_thread(const ThreadRegistry& reg,
                                                   std::string_view thread_id);

std::string normalize_harness_session_id(std::string_view harness, std::string_view session_id);
std::optional<BackendBinding> find_thread_for_backend_session(const ThreadRegistry& reg,
                                                              std::string_view harness,
                                                              std::string_view session_id);
BackendBinding make_binding(const ThreadRecord& record, std::string backend_key,
                            std::string harness);

void bind_backend_session(ThreadRegistry& reg, std::string_view backend_key,
                          std::string_view thread_id, std::string_view harness);
void write_thread_entry(ThreadRegistry& reg, const ThreadRecord& record);

std::optional<ThreadLease> parse_thread_lease(const json::value* v);
json::object thread_lease_to_json(const ThreadLease& lease);

// Sessions that ran in throw-away directories (turn scratch dirs, bridge workspaces).
std::vector<std::string> scratch_session_keys(const ThreadRegistry& reg);
bool is_turn_scratch_dir(const std::filesystem::path& p);
bool is_bridge_workspace_dir(std::string_view path);

// The JSON view printed by the thread verbs.
json::object thread_record_to_json(const BackendBinding& binding);

}  // namespace velinto_rt
