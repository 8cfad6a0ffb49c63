#include "bridge/sticky_store.hpp"

#include "base/sqlite.hpp"

#include <sys/stat.h>

#include <chrono>

namespace bridge {

namespace fs = std::filesystem;

namespace {

base::Error store_error(const base::Error& e) { return {"store", "sessions.sqlite: " + e.message}; }

constexpr base::sqlite::Sql kSchema =
    "PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=15000;"
    "CREATE TABLE IF NOT EXISTS sticky_v2 (backend TEXT NOT NULL, account TEXT NOT NULL, session_key TEXT NOT NULL,"
    " conversation_id TEXT NOT NULL, generation INTEGER NOT NULL, dirty INTEGER NOT NULL, model TEXT NOT NULL,"
    " effort TEXT NOT NULL, format_digest TEXT NOT NULL, stable_system_digest TEXT NOT NULL,"
    " tools_digest TEXT NOT NULL, volatile_digest TEXT NOT NULL, tool_choice TEXT NOT NULL, ledger TEXT NOT NULL,"
    " created_at REAL NOT NULL, last_used_at REAL NOT NULL, turn_count INTEGER NOT NULL,"
    " PRIMARY KEY (backend, account, session_key));"
    "CREATE INDEX IF NOT EXISTS idx_sticky_v2_last_used ON sticky_v2(last_used_at);"
    "PRAGMA user_version = 2;";

constexpr base::sqlite::Sql kLoad =
    "SELECT conversation_id, generation, dirty, model, effort, format_digest,\n"
    "stable_system_digest, tools_digest, volatile_digest, tool_choice, ledger\n"
    "FROM sticky_v2 WHERE backend=?1 AND account=?2 AND session_key=?3 AND last_used_at>=?4";
constexpr base::sqlite::Sql kClaim =
    "UPDATE sticky_v2 SET dirty=1, generation=generation+1\n"
    "WHERE backend=?1 AND account=?2 AND session_key=?3 AND generation=?4";
constexpr base::sqlite::Sql kCommitGuarded =
    "UPDATE sticky_v2 SET conversation_id=?4, generation=generation+1, dirty=0, model=?5,\n"
    "effort=?6, format_digest=?7, stable_system_digest=?8, tools_digest=?9,\n"
    "volatile_digest=?10, tool_choice=?11, ledger=?12, last_used_at=?13,\n"
    "turn_count=turn_count+1\n"
    "WHERE backend=?1 AND account=?2 AND session_key=?3 AND generation=?14";
constexpr base::sqlite::Sql kCommitUpsert =
    "INSERT INTO sticky_v2 VALUES (?1,?2,?3,?4,1,0,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13,1)\n"
    "ON CONFLICT(backend, account, session_key) DO UPDATE SET\n"
    "conversation_id=excluded.conversation_id, generation=sticky_v2.generation+1,\n"
    "dirty=0, model=excluded.model, effort=excluded.effort,\n"
    "format_digest=excluded.format_digest,\n"
    "stable_system_digest=excluded.stable_system_digest,\n"
    "tools_digest=excluded.tools_digest, volatile_digest=excluded.volatile_digest,\n"
    "tool_choice=excluded.tool_choice, ledger=excluded.ledger,\n"
    "created_at=excluded.created_at, last_used_at=excluded.last_used_at, turn_count=1";
constexpr base::sqlite::Sql kDelete = "DELETE FROM sticky_v2 WHERE backend=?1 AND account=?2 AND session_key=?3";
constexpr base::sqlite::Sql kCount = "SELECT COUNT(*) FROM sticky_v2 WHERE last_used_at >= ?1";
// Expiry covers every row of the file, whichever bridge wrote it: bridges of other backends
// sharing the state folder may not run again to clean up after themselves.
constexpr base::sqlite::Sql kExpired = "SELECT session_key FROM sticky_v2 WHERE last_used_at < ?1";
constexpr base::sqlite::Sql kDeleteExpired = "DELETE FROM sticky_v2 WHERE last_used_at < ?1";
// The table of the earlier layout is never read or migrated; only its expired rows go.
constexpr base::sqlite::Sql kLegacyPresent =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='sticky_sessions'";
constexpr base::sqlite::Sql kLegacyDeleteExpired = "DELETE FROM sticky_sessions WHERE last_used_at < ?1";

void chmod_if_exists(const fs::path& p, mode_t mode) {
  while (::chmod(p.c_str(), mode) != 0 && errno == EINTR) {
  }
}

}  // namespace

StickyStore::~StickyStore() = default;

base::Result<std::shared_ptr<StickyStore>> StickyStore::open(const fs::path& db_path, double session_ttl,
                                                             std::string backend, std::string account) {
  std::error_code ec;
  fs::create_directories(db_path.parent_path(), ec);
  if (ec) return base::Error{"state_dir", "state dir: " + ec.message()};
  chmod_if_exists(db_path.parent_path(), 0700);
  auto db = base::sqlite::Database::open(db_path);
  if (!db) return store_error(db.error());
  if (auto r = db->exec_script(kSchema); !r) return store_error(r.error());
  for (const char* suffix : {"", "-wal", "-shm"}) chmod_if_exists(db_path.string() + suffix, 0600);
  std::shared_ptr<StickyStore> store(new StickyStore());
  store->db_ = std::make_unique<base::sqlite::Database>(std::move(*db));
  store->ttl_ = std::max(60.0, session_ttl);
  store->backend_ = std::move(backend);
  store->account_ = std::move(account);
  return store;
}

base::Result<std::optional<StickyRow>> StickyStore::load(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto st = db_->prepare(kLoad);
  if (!st) return store_error(st.error());
  if (auto r = st->bind_all(backend_, account_, key, now_unix_secs() - ttl_); !r) return store_error(r.error());
  auto step = st->step();
  if (!step) return store_error(step.error());
  if (!*step) return std::optional<StickyRow>();
  StickyRow row;
  row.conversation_id = st->column_text(0);
  row.generation = st->column_int64(1);
  row.dirty = st->column_int64(2) != 0;
  row.model = st->column_text(3);
  row.effort = st->column_text(4);
  row.format_digest = st->column_text(5);
  row.stable_system_digest = st->column_text(6);
  row.tools_digest = st->column_text(7);
  row.volatile_digest = st->column_text(8);
  row.tool_choice = st->column_text(9);
  auto ledger = ledger_from_json(st->column_text(10));
  if (ledger.index() == 1) return base::Error{"store", "sessions.sqlite ledger: " + std::get<1>(ledger)};
  row.ledger = std::move(std::get<0>(ledger));
  return std::optional<StickyRow>(std::move(row));
}

base::Result<std::pair<bool, int64_t>> StickyStore::claim(const std::string& key, int64_t generation) {
  std::lock_guard lock(mutex_);
  if (auto r = db_->exec(kClaim, backend_, account_, key, generation); !r) return store_error(r.error());
  return std::make_pair(db_->changes() == 1, generation + 1);
}

base::Result<bool> StickyStore::commit(const std::string& key, const StickyCommit& c) {
  std::string ledger = ledger_to_json(c.ledger);
  double now = now_unix_secs();
  std::lock_guard lock(mutex_);
  auto st = db_->prepare(c.expected_generation ? kCommitGuarded : kCommitUpsert);
  if (!st) return store_error(st.error());
  auto r = st->bind_all(backend_, account_, key, c.conversation_id, c.model, c.effort, c.format_digest,
                        c.stable_system_digest, c.tools_digest, c.volatile_digest, c.tool_choice, ledger, now);
  if (r && c.expected_generation) r = st->bind(14, *c.expected_generation);
  if (!r) return store_error(r.error());
  if (auto run = st->run(); !run) return store_error(run.error());
  return db_->changes() == 1;
}

base::Result<void> StickyStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto r = db_->exec(kDelete, backend_, account_, key); !r) return store_error(r.error());
  return {};
}

base::Result<int64_t> StickyStore::count_active() {
  std::lock_guard lock(mutex_);
  auto st = db_->prepare(kCount);
  if (!st) return store_error(st.error());
  if (auto r = st->bind_all(now_unix_secs() - ttl_); !r) return store_error(r.error());
  auto step = st->step();
  if (!step) return store_error(step.error());
  return *step ? st->column_int64(0) : 0;
}

base::Result<int64_t> StickyStore::prune_expired(const fs::path& archive_dir, const fs::path& work_dir) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    double cutoff = now_unix_secs() - ttl_;
    auto tx = db_->begin();
    if (!tx) return store_error(tx.error());
    auto st = db_->prepare(kExpired);
    if (!st) return store_error(st.error());
    if (auto r = st->bind_all(cutoff); !r) return store_error(r.error());
    while (true) {
      auto step = st->step();
      if (!step) return store_error(step.error());
      if (!*step) break;
      ids.push_back(archive_session_id(backend_, account_, st->column_text(0)));
    }
    if (auto r = db_->exec(kDeleteExpired, cutoff); !r) return store_error(r.error());
    auto legacy = db_->prepare(kLegacyPresent);
    if (!legacy) return store_error(legacy.error());
    auto present = legacy->step();
    if (!present) return store_error(present.error());
    if (*present)
      if (auto r = db_->exec(kLegacyDeleteExpired, cutoff); !r) return store_error(r.error());
    if (auto r = tx->commit(); !r) return store_error(r.error());
  }
  if (auto r = prune_session_dirs(archive_dir, ids); !r) return r.error();
  if (auto r = prune_session_dirs(work_dir / backend_, ids); !r) return r.error();
  return static_cast<int64_t>(ids.size());
}

std::string archive_session_id(std::string_view backend, std::string_view account, std::string_view key) {
  std::string joined(backend);
  joined.push_back('\0');
  joined += account;
  joined.push_back('\0');
  joined += key;
  return sha256_hex(joined).substr(0, 32);
}

base::Result<int64_t> prune_session_dirs(const fs::path& dir, const std::vector<std::string>& ids) {
  int64_t removed = 0;
  std::error_code ec;
  for (const auto& id : ids) {
    if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    auto p = dir / id;
    if (!fs::exists(p, ec)) continue;
    fs::remove_all(p, ec);
    if (ec) return base::Error{"prune", "prune " + p.string() + ": " + ec.message()};
    ++removed;
  }
  auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(1209600);
  fs::directory_iterator it(dir, ec), end;
  if (ec) return removed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2 || t >= cutoff) continue;
    fs::remove_all(it->path(), e2);
    if (e2) return base::Error{"prune", "prune " + it->path().string() + ": " + e2.message()};
    ++removed;
  }
  return removed;
}

}  // namespace bridge
