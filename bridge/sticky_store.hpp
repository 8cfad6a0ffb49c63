// The sticky-session store: one row per (backend, account, session key) in
// "sessions.sqlite", tying a caller's session to the agent's own conversation so the next
// request can resume it. Writes are guarded by the row's generation: a claim or a commit
// only succeeds against the generation it expects.
//
//   auto store = StickyStore::open(state_dir / "sessions.sqlite", ttl, "claude", "me");
//   auto row = store->load("h:abc");                   // Result<optional<StickyRow>>
//   auto claimed = store->claim("h:abc", row->generation);
#pragma once

#include "base/result.hpp"
#include "bridge/request.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace base::sqlite {
class Database;
}

namespace bridge {

struct StickyRow {
  std::string conversation_id;
  int64_t generation = 0;
  bool dirty = false;
  std::string model, effort, format_digest, stable_system_digest, tools_digest, volatile_digest, tool_choice;
  std::vector<LedgerEntry> ledger;
};

struct StickyCommit {
  std::optional<int64_t> expected_generation;
  std::string conversation_id, model, effort, format_digest, stable_system_digest, tools_digest,
      volatile_digest, tool_choice;
  std::vector<LedgerEntry> ledger;
};

// Every error's message is "sessions.sqlite: <database error>" (code "store").
class StickyStore {
 public:
  static base::Result<std::shared_ptr<StickyStore>> open(const std::filesystem::path& db_path, double session_ttl,
                                                         std::string backend, std::string account);
  ~StickyStore();

  base::Result<std::optional<StickyRow>> load(const std::string& session_key);
  // (claimed, new generation)
  base::Result<std::pair<bool, int64_t>> claim(const std::string& session_key, int64_t generation);
  base::Result<bool> commit(const std::string& session_key, const StickyCommit& c);
  base::Result<void> remove(const std::string& session_key);
  base::Result<int64_t> count_active();
  // Removes every expired row of the file (all backends and accounts, and the expired rows
  // of the earlier layout's table when it exists) and the per-session folders; returns the
  // number of expired rows of the current table.
  base::Result<int64_t> prune_expired(const std::filesystem::path& archive_dir, const std::filesystem::path& work_dir);

  double session_ttl() const { return ttl_; }

 private:
  StickyStore() = default;
  std::mutex mutex_;
  std::unique_ptr<base::sqlite::Database> db_;
  double ttl_ = 172800;
  std::string backend_, account_;
};

// First 32 hex digits of sha256(backend NUL account NUL key): a session's folder name.
std::string archive_session_id(std::string_view backend, std::string_view account, std::string_view session_key);
// Removes <dir>/<id> for each valid id, then entries older than 14 days.
base::Result<int64_t> prune_session_dirs(const std::filesystem::path& dir, const std::vector<std::string>& ids);

}  // namespace bridge
