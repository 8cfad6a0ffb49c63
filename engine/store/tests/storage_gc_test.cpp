// The store's disk footprint and the maintenance connection.
#include "engine/store/storage_gc.hpp"

#include "base/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brisel::store::storage_gc {
namespace {

class StorageGc : public base::testing::TempDir {
 protected:
  void file(const std::filesystem::path& path, size_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST_F(StorageGc, CountsTheDatabaseItsCompanionsAndOnlyRegularArchiveFiles) {
  const auto db = dir_ / "brisel.db";
  file(db, 1000);
  file(dir_ / "brisel.db-journal", 24);
  file(dir_ / "learning" / "archives" / "a.jsonl", 300);
  file(dir_ / "learning" / "archives" / "nested" / "big.jsonl", 5000);
  file(dir_ / "elsewhere.bin", 7000);
  std::filesystem::create_symlink(dir_ / "elsewhere.bin", dir_ / "learning" / "archives" / "link.bin");
  auto f = footprint(db);
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->database_bytes, 1000u);
  EXPECT_EQ(f->sqlite_bytes, 1024u);
  EXPECT_EQ(f->archive_bytes, 300u);
  EXPECT_EQ(f->total_bytes, 1324u);
  EXPECT_FALSE(f->over_budget);
  EXPECT_EQ(footprint_json(*f),
            R"({"database_bytes":1000,"sqlite_bytes":1024,"archive_bytes":300,"total_bytes":1324,"over_budget":false})");
  // Nothing there at all counts nothing.
  EXPECT_EQ(footprint(dir_ / "none" / "brisel.db")->total_bytes, 0u);
}

TEST_F(StorageGc, TheBudgetIsTwoDecimalGigabytes) {
  // A sparse database file of exactly the budget, then one byte more.
  const auto db = dir_ / "big.db";
  std::filesystem::resize_file((file(db, 0), db), kFootprintBudget);
  EXPECT_FALSE(footprint(db)->over_budget);
  std::filesystem::resize_file(db, kFootprintBudget + 1);
  EXPECT_TRUE(footprint(db)->over_budget);
}

TEST_F(StorageGc, ConnectNeverCreatesADatabase) {
  EXPECT_FALSE(connect(dir_ / "missing.db", std::chrono::milliseconds(250)).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
  {
    auto created = base::sqlite::Database::open(dir_ / "real.db");
    ASSERT_TRUE(created.ok());
  }
  auto db = connect(dir_ / "real.db", std::chrono::milliseconds(2000));
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("PRAGMA synchronous");
  ASSERT_TRUE(st.ok() && *st->step());
  EXPECT_EQ(st->column_int64(0), 1);  // NORMAL
  auto sd = db->prepare("PRAGMA secure_delete");
  ASSERT_TRUE(sd.ok() && *sd->step());
  EXPECT_EQ(sd->column_int64(0), 0);
}

}  // namespace
}  // namespace brisel::store::storage_gc
