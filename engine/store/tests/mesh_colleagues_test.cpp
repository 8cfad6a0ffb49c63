// The colleague list on real database files: addresses kept in one form, allow and deny on
// one row, bad addresses refused before anything is written, and a list that never fails.
#include "engine/store/mesh_colleagues.hpp"

#include "base/tests/test_support.hpp"
#include "engine/store/store.hpp"

#include <gtest/gtest.h>

namespace brisel::store {
namespace {

TEST(MeshColleagues, AddressesAreTrimmedLowerCasedOrRefused) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  Ann@Example.COM\t", "ann@example.com"},
      {"bob@localhost", "bob@localhost"},
      {"J\xc3\xb6rg@Example.de", "j\xc3\xb6rg@example.de"},
      {"nobody", std::nullopt},
      {"@example.com", std::nullopt},
      {"ann@", std::nullopt},
      {"ann@b@c", std::nullopt},
      {"ann lee@example.com", std::nullopt},
      {"ann\x01@example.com", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_colleague_email(in), out) << in;
}

TEST(MeshColleagues, AllowThenDenyKeepsOneRowAndBadAddressesWriteNothing) {
  base::testing::ScopedTempDir dir("colleagues");
  const auto path = dir / "brisel.db";
  {
    auto s = BriselStore::open(path);
    ASSERT_TRUE(s) << s.error().message;
    auto allowed = set_colleague_state(s->db(), " Ann@Example.com ", true);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->email, "ann@example.com");
    EXPECT_EQ(allowed->state, "allowed");
    EXPECT_TRUE(*colleague_allowed(s->db(), "ANN@example.com"));
    EXPECT_FALSE(*colleague_allowed(s->db(), "bob@example.com"));
    ASSERT_TRUE(set_colleague_state(s->db(), "ann@example.com", false));
    EXPECT_FALSE(*colleague_allowed(s->db(), "ann@example.com"));
    auto bad = set_colleague_state(s->db(), "  nobody ", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "not an email address: nobody");
  }
  auto listed = list_mesh_colleagues(path);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].email, "ann@example.com");
  EXPECT_EQ(listed[0].state, "denied");

  // A missing file or a database without the table lists nobody, and creates nothing.
  EXPECT_TRUE(list_mesh_colleagues(dir / "missing.db").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  {
    auto bare = base::sqlite::Database::open(dir / "bare.db");
    ASSERT_TRUE(bare);
    ASSERT_TRUE(bare->exec("CREATE TABLE other(x)"));
  }
  EXPECT_TRUE(list_mesh_colleagues(dir / "bare.db").empty());
}

}  // namespace
}  // namespace brisel::store
