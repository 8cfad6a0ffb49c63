#include "engine/store/skill_catalog.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <sys/mman.h>

namespace brisel::store::testing {
namespace {

class StoreSkillCatalog : public StoreTest {};

TEST_F(StoreSkillCatalog, HeadStatesAndLookups) {
  auto store = open_store();
  ASSERT_TRUE(store.db().exec_script(
      "INSERT INTO skill_packages VALUES ('p1','personal','usr_1','lint','t'),('p2','personal','usr_1','deploy','t');"
      "INSERT INTO skill_revisions VALUES ('r1','p1','{}','content','m1','t'),('r2','p1','{}','tombstone',NULL,'t'),"
      "('r3','p2','{}','content','m3','t');"
      "INSERT INTO skill_files VALUES ('m1','SKILL.md','b1',10,0,'text/markdown');"
      "INSERT INTO skill_idempotency VALUES ('usr_1','k1','d1','{\"ok\":true}'),('usr_1','k2','d2','not json');"));
  SkillCatalog catalog(store.db());
  EXPECT_EQ(std::get<HeadState>(catalog.state_of("p1")), HeadState::deleted);  // no heads
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_heads VALUES ('p1','r1')"));
  EXPECT_EQ(std::get<HeadState>(catalog.state_of("p1")), HeadState::active);
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_heads VALUES ('p1','r2')"));
  EXPECT_EQ(std::get<HeadState>(catalog.state_of("p1")), HeadState::deleted_conflict);
  ASSERT_TRUE(store.db().exec("DELETE FROM skill_heads WHERE revision_digest='r1'"));
  EXPECT_EQ(std::get<HeadState>(catalog.state_of("p1")), HeadState::deleted);

  auto scope = std::get<std::vector<PackageRow>>(catalog.packages_in_scope("personal", "usr_1"));
  ASSERT_EQ(scope.size(), 2u);
  EXPECT_EQ(scope[0].slug, "deploy");
  EXPECT_EQ(std::get<std::optional<PackageRow>>(catalog.package_by_slot_slug("personal", "usr_1", "lint"))->package_id, "p1");
  EXPECT_FALSE(std::get<std::optional<std::string>>(catalog.manifest_digest_of("r2")));
  EXPECT_FALSE(std::get<std::optional<std::string>>(catalog.manifest_digest_of("nope")));
  EXPECT_EQ(*std::get<std::optional<std::string>>(catalog.blob_digest_of_file("m1", "SKILL.md")), "b1");
  using Idem = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(std::get<Idem>(catalog.idempotency_get("usr_1", "k1"))->first, "d1");
  EXPECT_EQ(std::get<SkillError>(catalog.idempotency_get("usr_1", "k2")).message.rfind("stored idempotency result unparsable", 0), 0u);
  EXPECT_EQ(std::get<int64_t>(catalog.catalog_generation()), 0);
  ASSERT_TRUE(store.db().exec("DELETE FROM skill_catalog_meta"));
  EXPECT_EQ(std::get<SkillError>(catalog.catalog_generation()).message.rfind("catalog generation read failed: ", 0), 0u);
}

TEST_F(StoreSkillCatalog, RevisionDecodesTheStoredText) {
  auto store = open_store();
  const std::string user = "usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  records::PackageRevision rev;
  rev.package_id = "p1";
  rev.scope_kind = "personal";
  rev.scope_id = user;
  rev.slug = "lint";
  rev.manifest_digest = records::Blake3Digest{"blake3:" + std::string(64, 'b')};
  rev.source = records::source::Local{"/src"};
  rev.authored_by = {user, "dev_1"};
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_packages VALUES ('p1','personal',?1,'lint','t')", user));
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_revisions VALUES ('r1','p1',?1,'content','m1','t'),"
                              "('r2','p1','{\"schema_version\":1}','content','m1','t')",
                              records::encode_text(rev)));
  SkillCatalog catalog(store.db());
  using Rev = std::optional<records::PackageRevision>;
  EXPECT_EQ(*std::get<Rev>(catalog.revision("r1")), rev);
  EXPECT_FALSE(std::get<Rev>(catalog.revision("missing")));
  const SkillError bad = std::get<SkillError>(catalog.revision("r2"));
  EXPECT_EQ(bad.code, SkillErrorCode::DB_ERROR);
  EXPECT_EQ(bad.message.rfind("stored revision digest r2 failed to parse: ", 0), 0u) << bad.message;
}

// A lookup whose parameter cannot be bound (here: text over SQLite's length limit) used to
// run without it and answer "not found"; it must fail instead.
TEST_F(StoreSkillCatalog, UnboundParameterFailsTheLookup) {
  auto store = open_store();
  ASSERT_TRUE(store.db().exec_script("INSERT INTO skill_packages VALUES ('p1','personal','usr_1','lint','t');"));
  const size_t size = 1'000'000'001;  // one byte over SQLite's default length limit
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(mapped), size);
  SkillCatalog catalog(store.db());
  auto message = [](const auto& result) {
    const auto* e = std::get_if<SkillError>(&result);
    return e ? e->code == SkillErrorCode::DB_ERROR ? e->message : "wrong code" : "no error";
  };
  const struct {
    const char* name;
    std::string got;
    const char* prefix;
  } kCases[] = {
      {"package_by_id", message(catalog.package_by_id(huge)), "package lookup failed: "},
      {"package_by_slot_slug", message(catalog.package_by_slot_slug("personal", "usr_1", huge)), "package lookup failed: "},
      {"packages_in_scope", message(catalog.packages_in_scope("personal", huge)), "scope listing failed: "},
      {"heads", message(catalog.heads(huge)), "head query failed: "},
      {"revision", message(catalog.revision(huge)), "revision lookup failed: "},
      {"manifest_digest_of", message(catalog.manifest_digest_of(huge)), "revision lookup failed: "},
      {"blob_digest_of_file", message(catalog.blob_digest_of_file("m1", huge)), "file lookup failed: "},
      {"idempotency_get", message(catalog.idempotency_get("usr_1", huge)), "idempotency read failed: "},
  };
  ::munmap(mapped, size);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.rfind(c.prefix, 0), 0u) << c.got;
  }
}

TEST(StoreSkillCatalogDigest, RevisionDigestText) {
  const std::string hex(64, 'a');
  EXPECT_EQ(std::get<std::string>(check_revision_digest_text("blake3:" + hex)), "blake3:" + hex);
  EXPECT_EQ(std::get<SkillError>(check_revision_digest_text("blake3:" + std::string(64, 'A'))).message,
            "revision digest must be 64 lowercase hex characters");
  EXPECT_EQ(std::get<SkillError>(check_revision_digest_text("sha256:" + hex)).message, "revision must be a blake3: digest");
  EXPECT_EQ(std::get<SkillError>(check_revision_digest_text("blake3:" + hex + "0")).code, SkillErrorCode::INVALID_URI);
}

}  // namespace
}  // namespace brisel::store::testing
