#include "base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using base::sqlite::Database;
using base::sqlite::Sql;

// SQL text can only come from the program itself: strings made at run time do not
// convert to Sql, so nothing read from outside can become part of a statement.
static_assert(std::is_constructible_v<Sql, const char (&)[9]>);
static_assert(!std::is_convertible_v<std::string, Sql>);
static_assert(!std::is_convertible_v<std::string_view, Sql>);
static_assert(!std::is_convertible_v<const char*, Sql>);
static_assert(!std::is_invocable_v<decltype(&Database::exec_script), Database&, std::string>);
static_assert(!std::is_invocable_v<decltype(&Database::exec_script), Database&, const char*>);
static_assert(!std::is_invocable_v<decltype(&Database::prepare), Database&, std::string_view>);

// Fixed SQL may live in tables of constants, e.g. a list of schema migrations.
constexpr Sql kMigrations[] = {
    R"(CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, owner TEXT NOT NULL, body TEXT, data BLOB,
                                        score REAL))",
    "CREATE TABLE IF NOT EXISTS tags(note INTEGER NOT NULL REFERENCES notes(id), tag TEXT)",
};

class Sqlite : public base::testing::TempDir {
 protected:
  Database open_notes() {
    auto db = Database::open(dir_ / "notes.db");
    EXPECT_TRUE(db) << db.error().message;
    for (Sql step : kMigrations) EXPECT_TRUE(db->exec_script(step));
    return std::move(*db);
  }
};

TEST_F(Sqlite, OpensPrivateWalDatabase) {
  auto db = open_notes();
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  ASSERT_TRUE(db.exec("INSERT INTO notes(owner) VALUES (?)", "me"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / ("notes.db" + std::string(suffix))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Sqlite, BindsAndReadsEveryType) {
  auto db = open_notes();
  const uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_TRUE(db.exec("INSERT INTO notes(owner, body, data, score) VALUES (?1, ?2, ?3, ?4)", "me",
                      std::string("with\0nul", 8), base::sqlite::Blob{bytes}, 2.5));
  int64_t id = db.last_insert_rowid();
  ASSERT_TRUE(db.exec("INSERT INTO notes(owner, body, data) VALUES (?1, ?2, ?3)", "you",
                      std::optional<std::string>{}, base::sqlite::Blob{}));

  auto st = db.prepare("SELECT id, body, data, score FROM notes WHERE owner = :owner");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(":owner", "me"));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), id);
  EXPECT_EQ(st->column_text(1), std::string("with\0nul", 8));
  EXPECT_EQ(st->column_blob(2), std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_DOUBLE_EQ(st->column_double(3), 2.5);
  EXPECT_EQ(st->column_name(3), "score");
  EXPECT_FALSE(*st->step());

  st->reset(true);
  ASSERT_TRUE(st->bind(":owner", "you"));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_optional_text(1), std::nullopt);
  EXPECT_FALSE(st->is_null(2)) << "an empty blob stays a blob, not NULL";
  EXPECT_TRUE(st->column_blob(2).empty());
  EXPECT_TRUE(st->is_null(3));

  auto bad_name = st->bind(":nobody", 1);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().code, "sqlite_misuse");
  auto bad_index = st->bind(9, 1);
  ASSERT_FALSE(bad_index);
}

TEST_F(Sqlite, HostileValuesStayValues) {
  auto db = open_notes();
  const char* kHostile[] = {"x'); DROP TABLE notes; --", "' OR '1'='1", "\"; DELETE FROM notes; \"", "?1", ":owner",
                            "\0"};
  for (const char* text : kHostile)
    ASSERT_TRUE(db.exec("INSERT INTO notes(owner, body) VALUES (?1, ?1)", text));
  auto count = db.prepare("SELECT count(*) FROM notes WHERE owner = body");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int64(0), int64_t(std::size(kHostile)));

  auto lookup = db.prepare("SELECT count(*) FROM notes WHERE owner = ?");
  ASSERT_TRUE(lookup->bind(1, "' OR '1'='1"));
  ASSERT_TRUE(*lookup->step());
  EXPECT_EQ(lookup->column_int64(0), 1) << "matched only the literal text";

  // A variable list of values goes in as one bound JSON array.
  auto in_list = db.prepare("SELECT count(*) FROM notes WHERE owner IN (SELECT value FROM json_each(?1))");
  ASSERT_TRUE(in_list->bind(1, R"(["?1", ":owner", "nobody"])"));
  ASSERT_TRUE(*in_list->step());
  EXPECT_EQ(in_list->column_int64(0), 2);
}

TEST_F(Sqlite, RefusesTrailingStatementsAndBadSql) {
  auto db = open_notes();
  auto two = db.prepare("SELECT 1; DROP TABLE notes");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, "sqlite_misuse");
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));

  auto syntax = db.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code, "sqlite_error");
  EXPECT_NE(syntax.error().message.find("syntax"), std::string::npos);

  auto fk = db.exec("INSERT INTO tags(note, tag) VALUES (?, ?)", 12345, "orphan");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().code, "sqlite_constraint");
}

TEST_F(Sqlite, ReusedStatementsStartFresh) {
  auto db = open_notes();
  ASSERT_TRUE(db.exec("INSERT INTO notes(owner, body) VALUES ('a', 'one'), ('a', 'two'), ('b', 'three')"));
  auto count_of = [&](std::optional<std::string> owner) {
    auto st = db.prepare("SELECT count(*) FROM notes WHERE owner = ?1 OR ?1 IS NULL");
    EXPECT_TRUE(st);
    if (owner) {
      EXPECT_TRUE(st->bind(1, *owner));
    }
    EXPECT_TRUE(*st->step());
    return st->column_int64(0);
  };
  // The second use of the same text runs without the first use's binding.
  EXPECT_EQ(count_of("a"), 2);
  EXPECT_EQ(count_of(std::nullopt), 3);
  {
    // Left in the middle of its rows, then reused from the first row.
    auto st = db.prepare("SELECT body FROM notes ORDER BY id");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_text(0), "one");
  }
  auto again = db.prepare("SELECT body FROM notes ORDER BY id");
  ASSERT_TRUE(again && *again->step());
  EXPECT_EQ(again->column_text(0), "one");
  // Two uses of one text at once are two statements.
  auto nested = db.prepare("SELECT body FROM notes ORDER BY id");
  ASSERT_TRUE(nested && *nested->step() && *nested->step());
  EXPECT_EQ(nested->column_text(0), "two");
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->column_text(0), "two");
  // A refused text stays refused however often it is tried.
  for (int i = 0; i < 3; ++i) {
    auto two = db.prepare("SELECT 1; DROP TABLE notes");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().code, "sqlite_misuse");
  }
  EXPECT_EQ(count_of(std::nullopt), 3);
  // A statement that failed is reset when it comes back.
  ASSERT_FALSE(db.exec("INSERT INTO tags(note, tag) VALUES (?1, 'x')", 999));
  ASSERT_TRUE(db.exec("INSERT INTO tags(note, tag) VALUES (?1, 'x')", 1));
}

TEST_F(Sqlite, StatementOutlivingItsDatabaseIsFinalized) {
  std::optional<base::sqlite::Statement> kept;
  {
    auto db = open_notes();
    ASSERT_TRUE(db.exec("INSERT INTO notes(owner, body) VALUES ('a', 'one')"));
    { auto cached = db.prepare("SELECT body FROM notes"); }
    auto st = db.prepare("SELECT body FROM notes");
    ASSERT_TRUE(st && *st->step());
    kept.emplace(std::move(*st));
    // A moved database takes its cache along.
    Database moved = std::move(db);
    EXPECT_TRUE(moved.prepare("SELECT body FROM notes"));
  }
  EXPECT_EQ(kept->column_text(0), "one");
  kept.reset();  // finalized on its own, the closed connection released (sanitizers watch)
  auto reopened = Database::open(dir_ / "notes.db");
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->exec("DELETE FROM notes"));
}

TEST_F(Sqlite, TransactionsCommitOrRollBack) {
  auto db = open_notes();
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO notes(owner) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO notes(owner) VALUES ('dropped')"));
  }  // no commit: rolled back
  auto st = db.prepare("SELECT group_concat(owner) FROM notes");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_text(0), "kept");
}

TEST_F(Sqlite, SecondWriterWaitsForTheFirst) {
  auto first = open_notes();
  auto second = Database::open(dir_ / "notes.db", {.busy_timeout = std::chrono::milliseconds(5000)});
  ASSERT_TRUE(second);
  auto tx = first.begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(first.exec("INSERT INTO notes(owner) VALUES ('first')"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(tx->commit());
  });
  EXPECT_TRUE(second->exec("INSERT INTO notes(owner) VALUES ('second')")) << "busy timeout did not wait";
  release.join();

  auto impatient = Database::open(dir_ / "notes.db", {.busy_timeout = std::chrono::milliseconds(0)});
  auto hold = first.begin();
  ASSERT_TRUE(hold);
  auto busy = impatient->begin();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "sqlite_busy");
}

TEST_F(Sqlite, OpenErrors) {
  auto missing = Database::open(dir_ / "missing.db", {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));

  fs::create_symlink(dir_ / "elsewhere.db", dir_ / "link.db");
  auto link = Database::open(dir_ / "link.db");
  ASSERT_FALSE(link);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.db"));

  { std::ofstream(dir_ / "garbage.db") << std::string(4096, 'g'); }
  auto garbage = Database::open(dir_ / "garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(garbage.error().message.empty());
}

// A full-text function sees the current row and its user data; SQLite frees the user
// data with the connection.
struct RowCalls {
  int calls = 0;
  bool* freed = nullptr;
};
void twice_the_rowid(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  ++static_cast<RowCalls*>(api->xUserData(fts))->calls;
  sqlite3_result_int64(result, 2 * api->xRowid(fts));
}

TEST_F(Sqlite, FullTextFunctionsRunPerRowAndAreFreedWithTheConnection) {
  bool freed = false;
  auto* calls = new RowCalls{0, &freed};
  {
    auto db = open_notes();
    ASSERT_TRUE(db.exec_script("CREATE VIRTUAL TABLE docs USING fts5(body);"
                               "INSERT INTO docs(rowid, body) VALUES (3, 'red fox'), (5, 'blue fox'), (8, 'red hen');"));
    ASSERT_TRUE(db.create_fts5_function("twice_the_rowid", twice_the_rowid, calls, [](void* p) {
      auto* c = static_cast<RowCalls*>(p);
      *c->freed = true;
      delete c;
    }));
    auto st = db.prepare("SELECT twice_the_rowid(docs) FROM docs WHERE docs MATCH ?1 ORDER BY rowid");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, "red"));
    std::vector<int64_t> got;
    while (*st->step()) got.push_back(st->column_int64(0));
    EXPECT_EQ(got, (std::vector<int64_t>{6, 16}));
    EXPECT_EQ(calls->calls, 2);
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

}  // namespace
