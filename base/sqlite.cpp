#include "base/sqlite.hpp"
#include "base/sqlite_error_code.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace base::sqlite {
namespace {

// The last error this thread made from a SQLite result code (see sqlite_error_code.hpp).
thread_local int last_error_code = 0;
thread_local std::string last_error_message;

Error sqlite_error(sqlite3* db, int rc, std::string_view what) {
  int primary = rc & 0xFF;
  std::string code = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? "sqlite_busy"
                     : primary == SQLITE_CONSTRAINT                     ? "sqlite_constraint"
                     : primary == SQLITE_MISUSE || primary == SQLITE_RANGE ? "sqlite_misuse"
                     : primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
                             primary == SQLITE_READONLY || primary == SQLITE_PERM
                         ? "io_error"
                         : "sqlite_error";
  const char* detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  Error error{code, std::string(what) + ": " + detail + "."};
  last_error_code = db ? sqlite3_extended_errcode(db) : rc;
  last_error_message = error.message;
  return error;
}

}  // namespace

int extended_error_code(const Error& error) {
  return error.message == last_error_message ? last_error_code : 0;
}

// Prepared statements of one connection that are not in use, by SQL text. Preparing is a
// large share of a small write, so a statement is kept for the next prepare of the same
// text. Closing the connection finalizes them; a Statement still out then finalizes its
// own when it ends.
class StatementCache {
 public:
  // Up to this many idle statements per SQL text (nested uses of one text need several).
  static constexpr size_t kPerText = 4;

  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(sql);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    return stmt;
  }
  void give(std::string_view sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        auto& list = idle_[sql];
        if (list.size() < kPerText) {
          list.push_back(stmt);
          return;
        }
      }
    }
    sqlite3_finalize(stmt);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [sql, list] : idle_)
      for (auto* stmt : list) sqlite3_finalize(stmt);
    idle_.clear();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::string_view, std::vector<sqlite3_stmt*>> idle_;
};

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), cache_(std::move(o.cache_)), sql_(o.sql_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
    sql_ = o.sql_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cache_) cache_->give(sql_, std::exchange(stmt_, nullptr));
  else sqlite3_finalize(std::exchange(stmt_, nullptr));
  cache_.reset();
}

#define VELINTO_BIND(call)                                                              \
  do {                                                                                  \
    int rc = (call);                                                                    \
    if (rc != SQLITE_OK) return sqlite_error(db_, rc, "Could not bind parameter " + std::to_string(index)); \
    return {};                                                                          \
  } while (0)

Result<void> Statement::bind(int index, int64_t value) { VELINTO_BIND(sqlite3_bind_int64(stmt_, index, value)); }
Result<void> Statement::bind(int index, double value) { VELINTO_BIND(sqlite3_bind_double(stmt_, index, value)); }
Result<void> Statement::bind(int index, std::string_view text) {
  VELINTO_BIND(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, Blob blob) {
  // A null pointer would bind NULL; an empty blob must stay an empty blob.
  static const uint8_t kEmpty = 0;
  const void* data = blob.bytes.empty() ? &kEmpty : blob.bytes.data();
  VELINTO_BIND(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, Null) { VELINTO_BIND(sqlite3_bind_null(stmt_, index)); }

#undef VELINTO_BIND

int Statement::parameter_index(std::string_view name) const {
  return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = sqlite_error(db_, rc, "Statement failed");
  sqlite3_reset(stmt_);
  return e;
}

Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

void Statement::reset(bool clear_bindings) {
  sqlite3_reset(stmt_);
  if (clear_bindings) sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int c) const {
  const char* n = sqlite3_column_name(stmt_, c);
  return n ? n : "";
}
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int64_t Statement::column_int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::column_double(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::column_text(int c) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
std::vector<uint8_t> Statement::column_blob(int c) const {
  auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
std::optional<std::string> Statement::column_optional_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_text(c);
}
std::optional<int64_t> Statement::column_optional_int64(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_int64(c);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return Error{"sqlite_misuse", "The transaction is already finished."};
  auto r = db_->exec_text("COMMIT");
  if (r) db_ = nullptr;
  return r;  // on failure the transaction stays open and the destructor rolls it back
}

void Transaction::rollback() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_->db_)) (void)db_->exec_text("ROLLBACK");
  db_ = nullptr;
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  if (options.create && !options.read_only) {
    // SQLite creates files with the umask's mode, and its -wal and -shm files copy the
    // database's mode: creating the database 0600 here keeps all three private.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) return Error{"io_error", path.string() + " is a symbolic link; refusing to open it."};
      return Error{errno == ENOENT ? "not_found" : "io_error",
                   "Could not create " + path.string() + ": " + std::strerror(errno) + "."};
    }
    ::close(fd);
  }
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX |
              (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto e = sqlite_error(raw, rc, "Could not open " + path.string());
    if (rc == SQLITE_CANTOPEN && !std::filesystem::exists(path)) e.code = "not_found";
    sqlite3_close_v2(raw);
    return e;
  }
  Database db(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  if (options.wal && !options.read_only) {
    auto st = db.prepare("PRAGMA journal_mode=WAL");
    if (!st) return st.error();
    auto row = st->step();
    if (!row) return row.error();
    if (!*row || st->column_text(0) != "wal")
      return Error{"sqlite_error", "Could not switch " + path.string() + " to write-ahead logging."};
  }
  if (options.foreign_keys)
    if (auto r = db.exec_text("PRAGMA foreign_keys=ON"); !r) return r.error();
  return db;
}

Result<Database> Database::open_memory() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    auto e = sqlite_error(raw, rc, "Could not open an in-memory database");
    sqlite3_close_v2(raw);
    return e;
  }
  Database db(raw);
  if (auto r = db.exec_text("PRAGMA foreign_keys=ON"); !r) return r.error();
  return db;
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}
Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}
Database::~Database() { close(); }

void Database::close() {
  if (cache_) cache_->close();
  // Statements still out keep the connection open (close_v2) until they are finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Database::create_fts5_function(std::string_view name, Fts5Function function, void* user_data,
                                           void (*destroy)(void*)) {
  // SQLite hands out its FTS5 interface through a pointer bound to "SELECT fts5(?1)".
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db_);
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK && !api) rc = SQLITE_ERROR;
  const std::string text(name);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, text.c_str(), user_data, function, destroy);
  if (rc == SQLITE_OK) return {};
  if (destroy) destroy(user_data);  // SQLite did not take it
  return sqlite_error(db_, rc, "Registering full-text function " + text);
}

Result<Statement> Database::prepare(Sql sql) {
  std::string_view text = sql.text();
  if (cache_)
    if (sqlite3_stmt* cached = cache_->take(text)) return Statement(db_, cached, cache_, text);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "Could not prepare SQL");
  Statement st(db_, stmt);  // not cached until it is known to hold exactly one statement
  if (!stmt) return Error{"sqlite_misuse", "The SQL text holds no statement."};
  for (const char* p = tail; p && p < text.data() + text.size(); ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
      return Error{"sqlite_misuse", "The SQL text holds more than one statement; use exec_script for a script."};
  st.stmt_ = nullptr;
  return Statement(db_, stmt, cache_, text);
}

Result<void> Database::exec_text(std::string_view sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = sqlite_error(db_, rc, "SQL failed");
  sqlite3_free(message);
  return e;
}

Result<void> Database::exec_script(Sql sql) { return exec_text(sql.text()); }

Result<Transaction> Database::begin() {
  if (auto r = exec_text("BEGIN IMMEDIATE"); !r) return r.error();
  return Transaction(this);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Database::changes() const { return sqlite3_changes64(db_); }

}  // namespace base::sqlite
