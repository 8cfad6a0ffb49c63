#include "engine/store/tests/store_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace brisel::store::testing {
namespace {

class StoreNotes : public StoreTest {
 protected:
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(StoreNotes, SaveTwiceKeepsOneRowAndRewritesTheMirror) {
  auto store = open_store();
  ASSERT_TRUE(store.save_note("decisions", "api", "First", "v1 body", "{}", "dev"));
  auto again = store.save_note("decisions", "api", std::string("Line\tone\nand \u202Etwo"), "v2 body", "{\"k\":1}", "dev");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM vault_notes"), 1);
  EXPECT_EQ(query_text(store, "SELECT content_md FROM vault_notes"), "v2 body");
  EXPECT_EQ(read(dir_ / "vault" / "decisions" / "api.md"),
            "---\ntitle: Line one and two\ncategory: decisions\nslug: api\n---\n\nv2 body");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "vault" / "decisions" / "api.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(query_text(store, "SELECT action FROM events ORDER BY id DESC LIMIT 1"), "note_write");
  EXPECT_EQ(query_int(store, "SELECT json_extract(payload,'$.replication_version') FROM events LIMIT 1"), 1);
  auto notes = store.list_notes(std::nullopt);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].frontmatter_json, "{\"k\":1}");
}

TEST_F(StoreNotes, DotDotNamesNeverWriteOutsideTheVault) {
  auto store = open_store();
  const struct {
    const char* category;
    const char* slug;
  } cases[] = {{"..", "escape"}, {"notes", ".."}, {".", "x"}, {"..", ".."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.category) + "/" + c.slug);
    auto r = store.save_note(c.category, c.slug, "t", "body", "{}", "dev");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Not found: unsafe vault path");
  }
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM vault_notes"), 0);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM events"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.md"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vault" / "...md"));
  // A note that arrives by replication with such a name is not mirrored either.
  VaultNote replicated{1, "..", "escape", "t", "body", "{}", 0};
  auto m = store.mirror_note_file(replicated);
  ASSERT_FALSE(m.ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.md"));
}

TEST_F(StoreNotes, SymlinkedCategoryIsNotFollowed) {
  auto store = open_store();
  std::filesystem::create_directories(dir_ / "vault");
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "vault" / "linked");
  ::testing::internal::CaptureStderr();
  auto r = store.save_note("linked", "n", "t", "body", "{}", "dev");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err, "[brisel-memory] note committed; vault mirror failed: Not found: vault category is a symlink\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere" / "n.md"));
}

TEST_F(StoreNotes, TeamMessagesValidateAndReadNewestFirst) {
  auto store = open_store();
  const struct {
    const char* name;
    std::string scope, channel, content;
    std::string error;
  } cases[] = {
      {"prefixed scope", "team:kestrum", "general", "hi", ""},
      {"plain scope", "kestrum", "general", "hello", ""},
      {"empty after prefix", "team:", "general", "x", "Invalid team scope team:: expected `kestrum` or `team_<organization uuid>`"},
      {"capital", "Team_x", "general", "x", "Invalid team scope Team_x: expected `kestrum` or `team_<organization uuid>`"},
      {"too long id", std::string(65, 'a'), "general", "x", "Invalid team scope " + std::string(65, 'a') + ": expected `kestrum` or `team_<organization uuid>`"},
      {"content at limit", "kestrum", "big", std::string(65536, 'c'), ""},
      {"content over limit", "kestrum", "big", std::string(65537, 'c'), "Team message is 65537 bytes; the limit is 65536"},
      {"channel at limit", "kestrum", std::string(128, 'c'), "x", ""},
      {"channel with tab", "kestrum", "a\tb", "x", "Team channel names are at most 128 bytes without control characters"},
      {"channel with NEL", "kestrum", "a\u0085b", "x", "Team channel names are at most 128 bytes without control characters"},
      {"channel with accents", "kestrum", "caf\u00e9-\U0001F600", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store.send_team_message(c.scope, c.channel, "bob", c.content, "bob");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto msgs = store.get_team_messages("kestrum", "general", 10);
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].content, "hello");  // same second: the later row first
  EXPECT_EQ(query_text(store, "SELECT payload FROM events WHERE action='team_send' ORDER BY id LIMIT 1"),
            R"({"channel":"general","content":"hi","scope":"kestrum","sender":"bob"})");

  // Default scope: only from a bound shared identity with exactly one team grant.
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_shared_grants VALUES ('team:alpha','t')"));
  auto none = store.team_scope(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("has no team scope"), std::string::npos);
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_shared_binding VALUES (1,'u','i','s','c','j')"));
  EXPECT_EQ(*store.team_scope(std::nullopt), "alpha");
  ASSERT_TRUE(store.db().exec("INSERT INTO skill_shared_grants VALUES ('team:beta','t')"));
  EXPECT_EQ(store.team_scope(std::nullopt).error().message,
            "No default team scope: the shared identity has 2 team scopes (alpha, beta). Pass --scope or set "
            "BRISEL_TEAM_SCOPE.");
  EXPECT_EQ(*store.team_scope(std::string("team:kestrum")), "kestrum");
}

}  // namespace
}  // namespace brisel::store::testing
