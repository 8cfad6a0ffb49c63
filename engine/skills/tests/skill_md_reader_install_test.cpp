// A store file left at version 7 with a stored revision, upgraded with this library's
// SKILL.md rules installed as the store's reader.
#include "engine/skills/blob_store.hpp"
#include "engine/skills/skill_md_index.hpp"
#include "engine/skills/skill_md_reader_install.hpp"
#include "engine/store/skill_md_reader.hpp"
#include "engine/store/tests/older_store.hpp"
#include "engine/store/tests/store_fixture.hpp"

namespace brisel::skills {
namespace {

using store::testing::query_int;
using store::testing::query_text;

const std::string kUser = "usr_0b7f8a2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

class SkillMdReaderInstall : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    install_skill_md_reader();
  }
  void TearDown() override {
    store::set_skill_md_reader(nullptr);
    StoreTest::TearDown();
  }

  // A version-7 store holding one personal package "review" whose SKILL.md is `text`.
  void version7_store_with(const std::string& text) {
    auto s = open_store();
    store::testing::take_back(s, 7);
    auto blobs = SkillBlobStore::open(db_path().parent_path());
    ASSERT_TRUE(std::holds_alternative<SkillBlobStore>(blobs));
    auto digest = std::get<SkillBlobStore>(blobs).stage(text);
    ASSERT_TRUE(std::holds_alternative<Digest>(digest));
    auto& db = s.db();
    ASSERT_TRUE(db.exec("INSERT INTO skill_packages VALUES ('pkg-review', 'personal', ?1, 'review', 'now')", kUser));
    ASSERT_TRUE(db.exec("INSERT INTO skill_revisions VALUES ('rev-1', 'pkg-review', '{}', 'content', 'm-1', 'now')"));
    ASSERT_TRUE(db.exec("INSERT INTO skill_files VALUES ('m-1', 'SKILL.md', ?1, 1, 0, 'text/markdown')",
                        std::get<Digest>(digest).text()));
  }
};

TEST_F(SkillMdReaderInstall, AStoredRevisionIsIndexedWithTheLibrarysCard) {
  const std::string text =
      "---\nname: review\ndescription: Read a change closely\nallowed-tools: [Read, Grep]\n---\n# Review\n";
  version7_store_with(text);
  auto s = open_store();
  EXPECT_EQ(query_int(s, "SELECT MAX(version) FROM schema_migrations"), 16);
  const std::string card = query_text(s, "SELECT metadata_json FROM skill_revision_metadata WHERE revision_digest='rev-1'");
  EXPECT_EQ(card, std::get<SkillMdIndexRows>(skill_md_index_rows("review", text)).metadata_json);
  EXPECT_NE(card.find("\"name\":\"review\""), std::string::npos) << card;
  EXPECT_EQ(query_text(s, "SELECT text FROM skill_search_fts WHERE skill_search_fts MATCH 'closely'"),
            "review Read a change closely");
}

TEST_F(SkillMdReaderInstall, ASkillMdTheRulesRefuseKeepsTheStoreAtVersion7) {
  version7_store_with("---\nname: other\ndescription: Not this package\n---\n");
  auto failed = store::BriselStore::open(db_path());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message.find("FORMAT_INVALID: frontmatter name 'other' must equal slug 'review'"),
            std::string::npos)
      << failed.error().message;
  store::set_skill_md_reader(nullptr);
  {
    auto raw = base::sqlite::Database::open(db_path());
    ASSERT_TRUE(raw.ok());
    auto st = raw->prepare("SELECT MAX(version) FROM schema_migrations");
    ASSERT_TRUE(st.ok() && *st->step());
    EXPECT_EQ(st->column_int64(0), 7);
  }
}

}  // namespace
}  // namespace brisel::skills
