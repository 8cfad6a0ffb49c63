// SQLite: open a database (WAL, busy timeout, private file), run prepared statements
// whose values are always bound, never spliced into the SQL text, and group work in
// transactions.
//
//   auto db = base::sqlite::Database::open(dir / "store.db");
//   auto st = db->prepare("SELECT body FROM notes WHERE owner = ?1 AND id > ?2");
//   st->bind_all(owner, last_id);
//   while (*st->step()) use(st->column_text(0));
//
// SQL text is an `Sql`, which only a string literal (or another compile-time constant)
// can make: text built at run time does not compile, so input can only ever reach SQLite
// as a bound value. For a variable list of values bind one JSON array and read it with
// json_each(?); to pick among fixed queries choose between literals.
//
// A Database and its Statements are used from one thread at a time. A finished Statement
// goes back to its Database's cache (reset, bindings cleared) and the next prepare of the
// same SQL text reuses it; one that outlives its Database is simply finalized. Errors carry codes "sqlite_busy", "sqlite_constraint",
// "sqlite_error", "sqlite_misuse", "not_found" (open without create) and "io_error"; the
// message includes SQLite's own explanation.
#pragma once

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;
struct Fts5ExtensionApi;
struct Fts5Context;

namespace base::sqlite {

class StatementCache;

// SQL program text, fixed at compile time.
class Sql {
 public:
  template <size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {
    // Reading the text forces it to be a constant: a mutable buffer fails to compile.
    if (text[N - 1] != '\0') throw "SQL text must be a string literal";
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// An FTS5 auxiliary function, called once per row of a full-text query that uses it
// (the signature of SQLite's fts5_extension_function).
using Fts5Function = void (*)(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                              sqlite3_value** argv);

struct Blob {
  std::span<const uint8_t> bytes;
};
struct Null {};

struct OpenOptions {
  bool read_only = false;
  bool create = true;                             // create the file (0600) when missing
  bool wal = true;                                // journal_mode=WAL (not for read_only)
  bool foreign_keys = true;                       // enforce FOREIGN KEY constraints
  std::chrono::milliseconds busy_timeout{5000};   // wait this long for another writer
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters count from 1 (?1, or the order of plain ?). Named: ":name", "@name".
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);  // copied by SQLite
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, Blob blob);
  Result<void> bind(int index, Null);
  template <typename T>
  Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, Null{});
  }
  int parameter_index(std::string_view name) const;  // 0 when there is no such name
  template <typename T>
  Result<void> bind(std::string_view name, const T& value) {
    int i = parameter_index(name);
    if (i == 0) return Error{"sqlite_misuse", "The statement has no parameter " + std::string(name) + "."};
    return bind(i, value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... Args>
  Result<void> bind_all(const Args&... args) {
    int i = 0;
    Result<void> r;
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // Runs one step: true when a row is ready to read, false when done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Result<void> run();
  // Makes the statement ready to run again; bindings are kept unless cleared.
  void reset(bool clear_bindings = false);

  int column_count() const;
  std::string column_name(int column) const;
  bool is_null(int column) const;
  int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<uint8_t> column_blob(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<int64_t> column_optional_int64(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::string_view sql)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), sql_(sql) {}
  // Hands the statement back to the cache, or finalizes it when there is none.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::string_view sql_;  // the Sql literal, which lives as long as the program
};

class Database;

// Rolls back on destruction unless commit() succeeded. Must not outlive its Database,
// and the Database must not be moved while a Transaction is open.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  void rollback();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});
  // A private in-memory database, for tests and scratch work.
  static Result<Database> open_memory();

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // One statement; trailing SQL after it is refused ("sqlite_misuse").
  Result<Statement> prepare(Sql sql);
  // prepare + bind_all + run, for statements that return no rows.
  template <typename... Args>
  Result<void> exec(Sql sql, const Args&... args) {
    auto st = prepare(sql);
    if (!st) return st.error();
    if (auto r = st->bind_all(args...); !r) return r;
    return st->run();
  }
  // Runs several statements without parameters, e.g. a schema.
  Result<void> exec_script(Sql sql);

  // BEGIN IMMEDIATE: takes the write lock now (waiting up to the busy timeout), so two
  // writers never deadlock upgrading a read to a write.
  Result<Transaction> begin();

  // Makes an FTS5 auxiliary function available to this connection's full-text queries
  // under `name`. `user_data` reaches the function through the API's xUserData; SQLite
  // calls `destroy` on it when the connection closes (also when registering fails).
  Result<void> create_fts5_function(std::string_view name, Fts5Function function, void* user_data,
                                    void (*destroy)(void*));

  int64_t last_insert_rowid() const;
  int64_t changes() const;

 private:
  friend class Transaction;
  explicit Database(sqlite3* db);
  Result<void> exec_text(std::string_view sql);
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

}  // namespace base::sqlite
