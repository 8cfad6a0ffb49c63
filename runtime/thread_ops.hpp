// Thread commands: create a session's thread (ensure), bind another session to it,
// reclaim or undo its lease, fork it (with a copy of its work ledger), rename it and
// prune scratch threads. Each runs as one load-change-save under the registry lock.
//
//   auto b = ensure_thread_for_session("claude", session_id, cwd, std::nullopt);
//   auto moved = bind_thread("@calm-otter", "codex", other_session, {}, 1, {});
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/registry.hpp"

namespace velinto_rt {

using OptText = std::optional<std::string>;

Result<BackendBinding> ensure_thread_for_session(const std::string& harness,
                                                 const std::string& session_id,
                                                 const std::string& cwd, const OptText& surface);
Result<BackendBinding> bind_thread(const std::string& reference, const std::string& harness,
                                   const std::string& session_id, const OptText& surface,
                                   std::optional<std::int64_t> expected_epoch,
                                   const OptText& from_harness);
Result<BackendBinding> reclaim_thread(const std::string& harness, const std::string& session_id,
                                      std::optional<std::int64_t> expected_epoch);
Result<BackendBinding> undo_thread(const std::string& reference, std::int64_t epoch);
Result<BackendBinding> rename_thread(const std::string& reference, const std::string& name,
                                     bool if_empty);

struct ForkResult {
  BackendBinding binding;
  std::string forked_from;
};
Result<ForkResult> fork_thread(const std::string& harness, const std::string& session_id);

// Removes scratch threads; returns how many were removed.
Result<std::size_t> prune_scratch_sessions();

// A record view (no caller) for resolve/show: backend key = the thread id.
Result<BackendBinding> show_thread(const std::string& reference);

}  // namespace velinto_rt
