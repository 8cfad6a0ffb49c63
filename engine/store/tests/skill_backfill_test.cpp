// The data steps of the skill schema upgrades, run on real store files taken back to an
// older version: stored revisions indexed at version 8, load session bindings restored
// at version 10, legacy project keys and provenance (with real git) at version 11.
#include "engine/store/tests/store_fixture.hpp"
#include "engine/store/tests/older_store.hpp"

#include "base/digest.hpp"
#include "base/process.hpp"
#include "engine/store/project_keys.hpp"
#include "engine/store/schema_steps.hpp"
#include "engine/store/skill_backfill.hpp"
#include "engine/store/skill_md_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

namespace brisel::store::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "usr_0b7f8a2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kProject = "prj_5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";

// A small SKILL.md reader: "name:" and "description:" lines of the frontmatter. It
// refuses a name that is not the package's slug, as the real reader does.
std::variant<SkillMdCard, SkillError> test_reader(std::string_view slug, std::string_view text) {
  std::string name, description;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("name: ")) name = line.substr(6);
    if (line.starts_with("description: ")) description = line.substr(13);
    at = end + 1;
  }
  if (name != slug)
    return SkillError::make(SkillErrorCode::FORMAT_INVALID,
                            "frontmatter name '" + name + "' must equal slug '" + std::string(slug) + "'");
  return SkillMdCard{"{\"name\":\"" + name + "\",\"description\":\"" + description + "\"}",
                     name + " " + description};
}

std::string skill_md(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody.\n";
}

std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto sqlite3 = base::process::find_program("sqlite3", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  EXPECT_TRUE(sqlite3) << "sqlite3 is missing: run scripts/bootstrap";
  if (!sqlite3) return {};
  base::process::Options o;
  o.argv = {sqlite3->string(), db.string(), sql};
  auto out = base::process::run(o, std::chrono::seconds(20));
  EXPECT_TRUE(out.ok() && out->status.success()) << (out ? out->err : out.error().message);
  return out ? out->out : std::string();
}

class SkillBackfill : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_skill_md_reader(test_reader);
  }
  void TearDown() override {
    set_skill_md_reader(nullptr);
    StoreTest::TearDown();
  }

  fs::path blob_dir() const { return db_path().parent_path() / "skills" / "blobs"; }
  fs::path blob_path(const std::string& digest) const {
    const std::string hex = digest.substr(7);
    return blob_dir() / hex.substr(0, 2) / hex;
  }
  std::string stage(const std::string& bytes) {
    const std::string digest = base::digest::blake3(bytes);
    fs::create_directories(blob_path(digest).parent_path());
    base::testing::write_file(blob_path(digest), bytes);
    return digest;
  }

  // A package in the personal scope with one revision whose SKILL.md has the blob
  // digest given; `kind` "content" or "tombstone".
  void add_revision(BriselStore& store, const std::string& slug, const std::string& revision,
                    const std::string& blob_digest, const std::string& kind = "content") {
    auto& db = store.db();
    ASSERT_TRUE(db.exec("INSERT OR IGNORE INTO skill_packages VALUES (?1, 'personal', ?2, ?3, 'now')", "pkg-" + slug,
                        kUser, slug));
    const std::string manifest = "manifest-" + revision;
    ASSERT_TRUE(db.exec("INSERT INTO skill_revisions VALUES (?1, ?2, '{}', ?3, ?4, 'now')", revision, "pkg-" + slug,
                        kind, kind == "content" ? std::optional<std::string>(manifest) : std::nullopt));
    if (kind == "content") {
      ASSERT_TRUE(db.exec("INSERT INTO skill_files VALUES (?1, 'SKILL.md', ?2, 1, 0, 'text/markdown')", manifest,
                          blob_digest));
    }
  }

  int64_t version(BriselStore& store) {
    return query_int(store, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  }
};

TEST_F(SkillBackfill, AVersion7StoreWithRevisionsIsIndexedOnItsWayToTheCurrentVersion) {
  {
    auto store = open_store();
    take_back(store, 7);
    add_revision(store, "deploy", "rev-deploy", stage(skill_md("deploy", "Ship the service")));
    add_revision(store, "review", "rev-review", stage(skill_md("review", "Read a change closely")));
    add_revision(store, "gone", "rev-gone", "", "tombstone");
    ASSERT_EQ(version(store), 7);
  }
  auto store = open_store();
  EXPECT_EQ(version(store), 16);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM schema_migrations"), 16);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_revision_metadata"), 2);
  EXPECT_EQ(query_text(store, "SELECT metadata_json FROM skill_revision_metadata WHERE revision_digest='rev-deploy'"),
            R"({"name":"deploy","description":"Ship the service"})");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_search_fts"), 2);
  EXPECT_EQ(query_text(store, "SELECT uri || ' ' || revision || ' ' || path || ' ' || kind || ' ' || text "
                              "FROM skill_search_fts WHERE skill_search_fts MATCH 'closely'"),
            "brisel://skills/personal/" + kUser + "/review rev-review SKILL.md metadata review Read a change closely");
  // The sqlite3 shell reads the same tables.
  EXPECT_EQ(sqlite3_cli(db_path(), "SELECT revision_digest FROM skill_revision_metadata ORDER BY 1; "
                                   "SELECT MAX(version) FROM schema_migrations;"),
            "rev-deploy\nrev-review\n16\n");
}

TEST_F(SkillBackfill, AFreshStoreNeverTouchesTheBlobFolder) {
  auto store = open_store();
  EXPECT_EQ(version(store), 16);
  EXPECT_FALSE(fs::exists(db_path().parent_path() / "skills"));
}

TEST_F(SkillBackfill, TheBlobFolderIsMadePrivateWhenRevisionsAreIndexed) {
  {
    auto store = open_store();
    take_back(store, 7);
    add_revision(store, "deploy", "rev-deploy", stage(skill_md("deploy", "Ship it")));
    fs::permissions(blob_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  auto store = open_store();
  struct stat st {};
  ASSERT_EQ(::stat(blob_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A revision that cannot be indexed fails the upgrade: the store stays at version 7
// with no trace of version 8, and the next open, once the cause is gone, indexes it.
TEST_F(SkillBackfill, AnUnindexableRevisionRollsBackAndTheNextOpenTriesAgain) {
  const std::string good = skill_md("deploy", "Ship it");
  const std::string good_digest = base::digest::blake3(good);
  auto set_blob_digest = [&](BriselStore& store, const std::string& digest) {
    ASSERT_TRUE(store.db().exec("UPDATE skill_files SET blob_digest=?1", digest));
  };
  struct Case {
    const char* name;
    std::function<void(BriselStore&)> damage;
    std::string want;
  } cases[] = {
      {"blob missing", [&](BriselStore&) { fs::remove(blob_path(good_digest)); },
       "BLOBS_PENDING: blob " + good_digest + " is not present locally"},
      {"blob altered", [&](BriselStore&) { base::testing::write_file(blob_path(good_digest), "x"); },
       "MATERIALIZATION_TAMPERED: blob " + good_digest + " failed digest verification"},
      {"digest malformed", [&](BriselStore& s) { set_blob_digest(s, "sha256:" + good_digest.substr(7)); },
       "DIGEST_MISMATCH: digest must start with blake3:"},
      {"digest upper case",
       [&](BriselStore& s) {
         std::string upper = good_digest;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         set_blob_digest(s, "blake3:" + upper.substr(7));
       },
       "DIGEST_MISMATCH: digest hex must be lowercase"},
      {"not UTF-8",
       [&](BriselStore& s) { set_blob_digest(s, stage("name: deploy\n\xff\xfe\n")); },
       "FORMAT_INVALID: stored skill bytes are not UTF-8"},
      {"reader refuses",
       [&](BriselStore& s) { set_blob_digest(s, stage(skill_md("other", "x"))); },
       "FORMAT_INVALID: frontmatter name 'other' must equal slug 'deploy'"},
      {"no reader installed", [&](BriselStore&) { set_skill_md_reader(nullptr); },
       "INDEX_NOT_READY: stored skill revisions cannot be indexed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    set_skill_md_reader(test_reader);
    {
      auto store = open_store();
      take_back(store, 7);
      add_revision(store, "deploy", "rev-deploy", stage(good));
      c.damage(store);
    }
    auto failed = BriselStore::open(db_path());
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find(c.want), std::string::npos) << failed.error().message;
    EXPECT_EQ(sqlite3_cli(db_path(), "SELECT MAX(version) FROM schema_migrations;"
                                     "SELECT count(*) FROM sqlite_schema WHERE name='skill_revision_metadata';"),
              "7\n0\n");

    // Mend the cause; the next open indexes the revision.
    set_skill_md_reader(test_reader);
    stage(good);
    {
      auto raw = base::sqlite::Database::open(db_path());
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw->exec("UPDATE skill_files SET blob_digest=?1", good_digest));
    }
    auto store = open_store();
    EXPECT_EQ(version(store), 16);
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_revision_metadata WHERE revision_digest='rev-deploy'"), 1);
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_search_fts"), 1);
  }
}

TEST_F(SkillBackfill, AnOpenerWithAStaleVersionFindsTheStepDone) {
  {
    auto store = open_store();
    take_back(store, 7);
    add_revision(store, "deploy", "rev-deploy", stage(skill_md("deploy", "Ship it")));
  }
  auto store = open_store();
  // It read version 7 before the first opener committed version 8.
  auto again = migrate_skill_read_side(store.db(), 7);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_revision_metadata"), 1);
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM skill_search_fts"), 1);
}

TEST_F(SkillBackfill, StoredRevisionsNeedAFileBackedStore) {
  auto store = BriselStore::open_in_memory();
  ASSERT_TRUE(store.ok());
  take_back(*store, 7);
  add_revision(*store, "deploy", "rev-deploy", base::digest::blake3("x"));
  auto r = migrate_skill_read_side(store->db());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("DB_ERROR: stored revisions require a file-backed blob store"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(query_int(*store, "SELECT MAX(version) FROM schema_migrations"), 7);
}

TEST_F(SkillBackfill, BlobReadsAreCheckedAgainstTheirDigest) {
  const std::string digest = stage("hello");
  struct Case {
    std::string digest;
    std::string want;  // "" for the bytes
  } cases[] = {
      {digest, ""},
      {"blake3", "digest must start with blake3:"},
      {"sha256:" + digest.substr(7), "digest must start with blake3:"},
      {"blake3:abc", "digest must be 64 lowercase hex characters after blake3:"},
      {"blake3:" + std::string(63, 'a') + "g", "digest must be 64 lowercase hex characters after blake3:"},
      {"blake3:" + std::string(64, 'A'), "digest hex must be lowercase"},
      {base::digest::blake3("absent"), "is not present locally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    auto r = read_skill_blob_verified(blob_dir(), c.digest);
    if (c.want.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), "hello");
    } else {
      ASSERT_TRUE(std::holds_alternative<SkillError>(r));
      EXPECT_NE(std::get<SkillError>(r).message.find(c.want), std::string::npos) << std::get<SkillError>(r).message;
    }
  }
}

// ---- version 10 ----

std::string handle_json(const std::string& context_id, const std::optional<std::string>& project) {
  return "{\"context_id\":\"" + context_id + "\",\"created_at\":\"2026-01-01T00:00:00Z\",\"cwd\":\"/w\"," +
         "\"device_id\":\"node-1\",\"project_id\":" + (project ? "\"" + *project + "\"" : std::string("null")) +
         ",\"schema_version\":1,\"user_id\":\"" + kUser + "\"}";
}

std::string tagged_blake3(std::string_view text) {
  base::digest::Blake3 h;
  h.update(std::string_view("brisel.skill.caller.v1\0", 23));
  h.update(text);
  return "blake3:" + base::digest::to_hex(h.finish());
}

TEST_F(SkillBackfill, OlderLoadsGetTheirSessionBindingBackFromTheContextHandles) {
  const std::string ctx_a = "1a2b3c4d-0000-4000-8000-00000000000a", ctx_b = "1a2b3c4d-0000-4000-8000-00000000000b";
  const std::string caller_a = tagged_blake3("context=" + ctx_a + "|user=" + kUser + "|device=node-1|project=" +
                                             kProject + "|session=s1");
  const std::string caller_b = tagged_blake3("context=" + ctx_b + "|user=" + kUser + "|device=node-1|project=|session=");
  {
    auto store = open_store();
    take_back(store, 9);
    auto& db = store.db();
    ASSERT_TRUE(db.exec("INSERT INTO skill_context_handles VALUES (?1, ?2)", ctx_a, handle_json(ctx_a, kProject)));
    ASSERT_TRUE(db.exec("INSERT INTO skill_context_handles VALUES (?1, ?2)", ctx_b, handle_json(ctx_b, std::nullopt)));
    auto add = [&](const std::string& id, const std::string& session, const std::string& caller,
                   const std::string& bound) {
      ASSERT_TRUE(db.exec(
          "INSERT INTO skill_loads (load_id, context_digest, package_id, uri, revision, manifest_digest, opened_at, "
          "session_handle, caller_binding, session_binding) VALUES (?1, 'c', 'p', 'u', 'r', 'm', 'now', ?2, ?3, ?4)",
          id, session, caller, bound));
    };
    add("load_a", "s1", caller_a, "");
    add("load_b", "", caller_b, "");
    add("load_other_session", "s2", caller_a, "");  // bound to s1, not s2: no handle matches
    add("load_unbound", "", "", "");                  // older than the binding columns
    add("load_kept", "s1", caller_a, "already");
  }
  auto store = open_store();
  EXPECT_EQ(version(store), 16);
  auto binding = [&](base::sqlite::Sql sql) { return query_text(store, sql); };
  EXPECT_EQ(binding("SELECT session_binding FROM skill_loads WHERE load_id='load_a'"),
            tagged_blake3("context=|user=" + kUser + "|device=node-1|project=" + kProject + "|session=s1"));
  EXPECT_EQ(binding("SELECT session_binding FROM skill_loads WHERE load_id='load_b'"),
            tagged_blake3("context=|user=" + kUser + "|device=node-1|project=|session="));
  EXPECT_EQ(binding("SELECT session_binding FROM skill_loads WHERE load_id='load_other_session'"), "");
  EXPECT_EQ(binding("SELECT session_binding FROM skill_loads WHERE load_id='load_unbound'"), "");
  EXPECT_EQ(binding("SELECT session_binding FROM skill_loads WHERE load_id='load_kept'"), "already");
  EXPECT_EQ(query_int(store, "SELECT count(*) FROM sqlite_schema WHERE name='skill_loads_session'"), 1);
}

TEST_F(SkillBackfill, ABadStoredContextHandleStopsVersion10UntilItIsGone) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{not json", "INVALID_ARGUMENT: invalid JSON: "},
      {R"({"context_id":"1a2b3c4d-0000-4000-8000-00000000000a","device_id":"node-1"})",
       "INVALID_ARGUMENT: user_id is required"},
      {R"({"context_id":"not-a-uuid","user_id":"usr_0b7f8a2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","device_id":"n"})",
       "INVALID_ARGUMENT: invalid context identifier"},
      {R"({"context_id":"1a2b3c4d-0000-4000-8000-00000000000a","user_id":"alice","device_id":"n"})",
       "INVALID_ARGUMENT: invalid user identifier"},
      {R"({"context_id":"1a2b3c4d-0000-4000-8000-00000000000a","user_id":"usr_0b7f8a2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","device_id":"a b"})",
       "INVALID_ARGUMENT: invalid device identifier"},
      {R"({"context_id":"1a2b3c4d-0000-4000-8000-00000000000a","user_id":"usr_0b7f8a2e-1c3d-4e5f-8a9b-0c1d2e3f4a5b","device_id":"n","project_id":"p"})",
       "INVALID_ARGUMENT: invalid project identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    fs::remove_all(db_path().parent_path());
    {
      auto store = open_store();
      take_back(store, 9);
      ASSERT_TRUE(store.db().exec("INSERT INTO skill_context_handles VALUES ('bad', ?1)", std::string(c.json)));
      ASSERT_TRUE(store.db().exec_script("ALTER TABLE skill_loads DROP COLUMN policy_json;"));
    }
    auto failed = BriselStore::open(db_path());
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find(c.want), std::string::npos) << failed.error().message;
    // Nothing of the step stays: not the version, not the column it added.
    EXPECT_EQ(sqlite3_cli(db_path(), "SELECT MAX(version) FROM schema_migrations;"
                                     "SELECT count(*) FROM pragma_table_info('skill_loads') WHERE name='policy_json';"),
              "9\n0\n");
    {
      auto raw = base::sqlite::Database::open(db_path());
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw->exec_script("DELETE FROM skill_context_handles;"));
    }
    auto store = open_store();
    EXPECT_EQ(version(store), 16);
  }
}

TEST(SkillContextHandle, CutAndRandomTextIsRefusedNotMisread) {
  const std::string good = handle_json("1a2b3c4d-0000-4000-8000-00000000000a", kProject);
  auto parsed = context_handle_from_json(good);
  ASSERT_TRUE(std::holds_alternative<ContextHandle>(parsed));
  EXPECT_EQ(std::get<ContextHandle>(parsed).project_id, kProject);
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_TRUE(std::holds_alternative<SkillError>(context_handle_from_json(good.substr(0, cut)))) << cut;
  std::mt19937 random(7);
  for (int i = 0; i < 500; ++i) {
    std::string text = good;
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
      text[random() % text.size()] = static_cast<char>(random() % 256);
    auto r = context_handle_from_json(text);  // must not crash; a result must hold valid fields
    if (auto* h = std::get_if<ContextHandle>(&r)) {
      EXPECT_EQ(h->context_id.size(), 36u);
      EXPECT_EQ(h->user_id.size(), 40u);
    }
  }
}

// ---- version 11 ----

void git(const fs::path& dir, std::vector<std::string> args) {
  base::process::Options o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir.string()}};
  auto r = base::process::run(o, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok() && r->status.success()) << (r ? r->err : r.error().message);
}

class ProjectKeyBackfill : public SkillBackfill {
 protected:
  void SetUp() override {
    SkillBackfill::SetUp();
    repo_ = fs::canonical(dir_) / "work" / "shop";
    fs::create_directories(repo_ / "skills" / "deploy");
    fs::create_directories(repo_ / "src");
    git(repo_, {"init", "-q"});
    plain_ = fs::canonical(dir_) / "plain";
    fs::create_directories(plain_ / "skills" / "lint");
    legacy_ = fs::canonical(dir_) / "legacy";
    fs::create_directories(legacy_);
  }

  // A legacy project skill that was migrated into project kProject.
  void migrated_skill(BriselStore& store, const std::string& name, const std::string& key,
                      const std::optional<std::string>& source_path) {
    auto& db = store.db();
    ASSERT_TRUE(db.exec("INSERT INTO skills (name, description, updated_at, scope, project) VALUES (?1,'d',1,'project',?2)",
                        name, key));
    const std::string legacy_id = "project:" + key + ":" + name;
    ASSERT_TRUE(db.exec("INSERT INTO skill_migration_map VALUES (?1, ?2, 'uri', 'now')", legacy_id, "pkg-" + name));
    ASSERT_TRUE(db.exec("INSERT INTO skill_packages VALUES (?1, 'project', ?2, ?3, 'now')", "pkg-" + name, kProject,
                        name));
    if (source_path) {
      ASSERT_TRUE(db.exec("INSERT INTO import_ledger (source_kind, source_path, content_hash, target_uri, imported_at) "
                          "VALUES ('skill', ?1, ?2, ?3, 1)",
                          *source_path, "hash-" + name, "brisel://skills/" + legacy_id));
    }
  }

  std::string rows(BriselStore& store) {
    std::string out;
    auto st = store.db().prepare("SELECT 'legacy ' || legacy_key || ' ' || project_id FROM skill_project_legacy_ids "
                                 "UNION ALL SELECT 'path ' || canonical_path || ' <' || source || '>' "
                                 "FROM skill_project_provenance ORDER BY 1");
    EXPECT_TRUE(st.ok());
    while (st && *st->step()) out += st->column_text(0) + "\n";
    return out;
  }

  fs::path repo_, plain_, legacy_;
};

TEST_F(ProjectKeyBackfill, LegacyKeysAndTheirRepositoriesAreRecorded) {
  {
    auto store = open_store();
    take_back(store, 7);
    ASSERT_TRUE(store.db().exec("INSERT INTO skill_projects VALUES (?1, 'shop', 'user', ?2, 1, 'now')", kProject, kUser));
    // Imported from a folder inside the repository: provenance is the worktree root.
    migrated_skill(store, "deploy", "shop", (repo_ / "skills" / "deploy" / "SKILL.md").string());
    // Imported from outside any repository: no provenance.
    migrated_skill(store, "lint", "shop", (plain_ / "skills" / "lint" / "SKILL.md").string());
    // An absolute key inside the repository, and one that no longer exists.
    migrated_skill(store, "build", (repo_ / "src").string(), std::nullopt);
    migrated_skill(store, "old", "/no/such/place", std::nullopt);
  }
  // An inherited GIT_DIR must not steer discovery.
  ::setenv("GIT_DIR", (plain_ / "elsewhere.git").c_str(), 1);
  auto store = open_store();
  ::unsetenv("GIT_DIR");
  EXPECT_EQ(version(store), 16);
  std::vector<std::string> want = {
      "legacy " + (repo_ / "src").string() + " " + kProject,
      "legacy /no/such/place " + kProject,
      "legacy shop " + kProject,
      "path /no/such/place <legacy skills.project absolute path>",
      "path " + repo_.string() + " <legacy skills.project absolute path>",
      "path " + repo_.string() + " <skill import " + (repo_ / "skills" / "deploy" / "SKILL.md").string() + ">",
  };
  std::sort(want.begin(), want.end());
  std::string joined;
  for (const auto& line : want) joined += line + "\n";
  EXPECT_EQ(rows(store), joined);
}

TEST_F(ProjectKeyBackfill, WorkingFoldersOfImportedLegacySessionsAreRecorded) {
  // The legacy folder held USER.md and the sessions database beside it.
  {
    auto legacy = base::sqlite::Database::open(legacy_ / "sessions.db");
    ASSERT_TRUE(legacy.ok());
    ASSERT_TRUE(legacy->exec_script(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT, cwd TEXT);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT);"
        "INSERT INTO messages (session_id, role, content) VALUES ('s1','user','fix the build');"
        "INSERT INTO messages (session_id, role, content) VALUES ('s2','user','never imported');"));
    ASSERT_TRUE(legacy->exec("INSERT INTO sessions VALUES ('s1','shop',?1)", (repo_ / "src").string()));
    ASSERT_TRUE(legacy->exec("INSERT INTO sessions VALUES ('s2','shop',?1)", plain_.string()));
  }
  {
    auto store = open_store();
    take_back(store, 7);
    auto& db = store.db();
    ASSERT_TRUE(db.exec("INSERT INTO skill_projects VALUES (?1, 'shop', 'user', ?2, 1, 'now')", kProject, kUser));
    migrated_skill(store, "deploy", "shop", std::nullopt);
    ASSERT_TRUE(db.exec("INSERT INTO import_ledger (source_kind, source_path, content_hash, target_uri, imported_at) "
                        "VALUES ('user_md', ?1, 'h-user', 'brisel://user/me', 1)",
                        (legacy_ / "USER.md").string()));
    // Only s1's message reached this store.
    ASSERT_TRUE(db.exec("INSERT INTO session_messages (session_id, session_file, project, role, content, turn_index, "
                        "timestamp) VALUES ('s1','sessions.db','shop','user','fix the build',0,1)"));
    const std::string hash = base::digest::to_hex(base::digest::sha256_bytes("s1userfix the build"));
    ASSERT_TRUE(db.exec("INSERT INTO import_ledger (source_kind, source_path, content_hash, target_uri, imported_at) "
                        "VALUES ('session_message', 'sessions.db:messages', ?1, 'brisel://session/s1', 1)",
                        hash));
  }
  auto store = open_store();
  EXPECT_EQ(rows(store), "legacy shop " + kProject + "\n" + "path " + repo_.string() + " <legacy sessions " +
                             (legacy_ / "sessions.db").string() + ">\n");
}

TEST_F(ProjectKeyBackfill, AStoreWithoutLegacySkillsGetsEmptyTablesAndNoRerun) {
  {
    auto store = open_store();
    take_back(store, 7);
  }
  {
    auto store = open_store();
    EXPECT_EQ(rows(store), "");
    EXPECT_EQ(query_int(store, "SELECT count(*) FROM schema_migrations WHERE version=11"), 1);
    // Data that appears later is not picked up by a version already applied.
    ASSERT_TRUE(store.db().exec("INSERT INTO skill_projects VALUES (?1, 'shop', 'user', ?2, 1, 'now')", kProject, kUser));
    migrated_skill(store, "deploy", "shop", std::nullopt);
  }
  auto store = open_store();
  EXPECT_EQ(rows(store), "");
}

TEST(GitDiscovery, RepositoriesWorktreesAndPlainFolders) {
  base::testing::ScopedTempDir tmp("git-discovery");
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "repo" / "a" / "b");
  fs::create_directories(root / "plain");
  git(root / "repo", {"init", "-q"});
  git(root, {"init", "-q", "--bare", "bare.git"});

  auto in_repo = discover_git_repository(root / "repo" / "a" / "b");
  ASSERT_TRUE(std::holds_alternative<std::optional<GitRepositoryInfo>>(in_repo));
  const auto& info = std::get<std::optional<GitRepositoryInfo>>(in_repo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->worktree_root, root / "repo");
  EXPECT_EQ(info->common_dir, root / "repo" / ".git");

  // A linked worktree shares the main repository's common folder and has its own root.
  git(root / "repo", {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "x"});
  git(root / "repo", {"worktree", "add", "-q", (root / "linked").string()});
  auto linked = discover_git_repository(root / "linked");
  ASSERT_TRUE(std::holds_alternative<std::optional<GitRepositoryInfo>>(linked));
  ASSERT_TRUE(std::get<std::optional<GitRepositoryInfo>>(linked));
  EXPECT_EQ(std::get<std::optional<GitRepositoryInfo>>(linked)->common_dir, root / "repo" / ".git");
  EXPECT_EQ(std::get<std::optional<GitRepositoryInfo>>(linked)->worktree_root, root / "linked");

  auto outside = discover_git_repository(root / "plain");
  ASSERT_TRUE(std::holds_alternative<std::optional<GitRepositoryInfo>>(outside));
  EXPECT_FALSE(std::get<std::optional<GitRepositoryInfo>>(outside));

  auto bare = discover_git_repository(root / "bare.git");
  ASSERT_TRUE(std::holds_alternative<SkillError>(bare));
  EXPECT_EQ(std::get<SkillError>(bare).code, SkillErrorCode::INVALID_ARGUMENT);
  EXPECT_TRUE(std::get<SkillError>(bare).message.starts_with("project context requires a Git worktree: "));

  auto gone = canonicalize_provenance_path(root / "plain" / "gone");
  ASSERT_TRUE(std::holds_alternative<std::optional<fs::path>>(gone));
  EXPECT_FALSE(std::get<std::optional<fs::path>>(gone));
  auto bad = require_utf8_project_path(root / "caf\xe9");
  ASSERT_TRUE(std::holds_alternative<SkillError>(bad));
  EXPECT_EQ(std::get<SkillError>(bad).code, SkillErrorCode::PATH_INVALID);
}

}  // namespace
}  // namespace brisel::store::testing
