// Legacy import on real files: sessions.db and legacy native stores made here with
// SQLite, markdown memory files and skill folders written by the test.
#include "engine/store/legacy_import.hpp"
#include "base/tests/test_support.hpp"
#include "base/time.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <random>

namespace brisel::store {
namespace {
namespace fs = std::filesystem;
using testing::query_int;
using testing::query_text;

using base::testing::read_file;

// Writes the file, creating its folders first.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  base::testing::write_file(p, text);
}

base::sqlite::Database make_db(const fs::path& p) {
  fs::create_directories(p.parent_path());
  auto db = base::sqlite::Database::open(p);
  if (!db) std::abort();
  return std::move(*db);
}

using base::testing::ScopedEnv;

TEST(StoreLegacyImportText, MemoryEntriesAreSplitTrimmedAndCutAtComments) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"first fact \xC2\xA7 second fact \xC2\xA7", {"first fact", "second fact"}},
      {"<!-- note --> \xC2\xA7 fact", {"fact"}},
      {"fact <!-- hidden", {"fact"}},
      {"one entry without separators\n", {"one entry without separators"}},
      {" \xC2\xA7\xC2\xA7 \n\t\xC2\xA7 <!-- only a comment -->", {}},
      {"", {}},
      {"\xC2\xA0no-break space\xE3\x80\x80 \xC2\xA7\xE2\x80\x83", {"no-break space"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_memory_entries(c.text), c.entries) << c.text;
}

TEST(StoreLegacyImportText, SkillFieldsComeFromAnyLineAndLoseTheirQuotes) {
  auto f = read_skill_fields("---\ndescription: \"Deploy the site\"\n---\nwhen_to_use: 'on release'\n", "global:x");
  EXPECT_EQ(f.description, "Deploy the site");
  EXPECT_EQ(f.when_to_use, "on release");
  auto later = read_skill_fields("description: one\n  description: two  \nwhen_to_use:\n", "global:x");
  EXPECT_EQ(later.description, "two");
  EXPECT_EQ(later.when_to_use, "");  // a bare key line still sets the field
  auto none = read_skill_fields("# Deploy\nsteps", "global:deploy");
  EXPECT_EQ(none.description, "Procedural skill: global:deploy");
  EXPECT_EQ(none.when_to_use, "");
}

TEST(StoreLegacyImportText, RandomAndTruncatedInputNeverBreaksTheParsers) {
  std::mt19937 rng(7);
  const std::string seed = "description: \"x\"\n\xC2\xA7 <!-- when_to_use: 'y' \xC2\xA7 fact\n";
  for (int i = 0; i < 2000; ++i) {
    std::string text = seed.substr(0, rng() % (seed.size() + 1));
    for (int k = rng() % 8; k > 0; --k) text.insert(text.begin() + (text.empty() ? 0 : rng() % text.size()), char(rng()));
    for (const auto& e : split_memory_entries(text)) {
      EXPECT_FALSE(e.empty());
      EXPECT_EQ(e.find("<!--"), std::string::npos);
    }
    (void)read_skill_fields(text, "global:f");
  }
}

TEST(StoreLegacyImportText, ContentHashEndsEveryPartWithAZeroByte) {
  // Known answers from sha256sum over the parts each followed by a zero byte, e.g.
  // printf 'ab\0c\0' | sha256sum. The same bytes split differently never collide.
  const struct {
    const char* name;
    std::vector<std::string> parts;
    const char* want;
  } kCases[] = {
      {"one part", {"team"}, "814f390df32129b311484b7bc1efe91360282b819e272ad329d68fdb932e0078"},
      {"ab|c", {"ab", "c"}, "629c2f14f654f026086f2aefe1855533d0897f49df86a19073be17b237361b09"},
      {"a|bc", {"a", "bc"}, "aa795aa4bbb6117911ef062e271bcb05ccfd58ea439da7d46a44e3a3fcefa790"},
      {"team message", {"team", "general", "alice", "hello", "1700000000"},
       "8d89d066919958fca77597a398b1973011a20882de9d62db56970620760dea2c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_hash(c.parts), c.want);
  }
}

class StoreLegacyImport : public testing::StoreTest {};

TEST_F(StoreLegacyImport, MarkdownMemoriesAreImportedOnceAndCounted) {
  auto store = open_store();
  write_file(dir_ / "USER.md", "prefers tabs \xC2\xA7 shared fact \xC2\xA7 <!-- c -->");
  write_file(dir_ / "MEMORY.md", "shared fact \xC2\xA7 ci runs nightly <!-- old");
  write_file(dir_ / "web" / "MEMORY.md", "uses pnpm");
  ImportReport r;
  ASSERT_TRUE(store.import_markdown_memories(dir_ / "USER.md", "user", "alice", r));
  ASSERT_TRUE(store.import_markdown_memories(dir_ / "MEMORY.md", "global", "global", r));
  ASSERT_TRUE(store.import_markdown_memories(dir_ / "web" / "MEMORY.md", "project", "web", r));
  EXPECT_EQ(r, (ImportReport{.user_memories = 2, .global_memories = 2, .project_memories = 1}));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM user_memories WHERE user_id = 'alice'"), 2);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM global_memories WHERE content = 'shared fact'"), 1);
  EXPECT_EQ(query_text(store, "SELECT tags FROM project_memories WHERE repo = 'web'"), "[\"markdown-import\"]");
  EXPECT_EQ(query_text(store, "SELECT target_uri FROM import_ledger WHERE source_kind = 'project_md'"),
            "brisel://project/web");
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM events"), 0);  // imports record no events

  ImportReport again;
  ASSERT_TRUE(store.import_markdown_memories(dir_ / "USER.md", "user", "alice", again));
  ASSERT_TRUE(store.import_markdown_memories(dir_ / "MEMORY.md", "global", "global", again));
  EXPECT_EQ(again, (ImportReport{.skipped_duplicates = 4}));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM import_ledger"), 5);
}

TEST_F(StoreLegacyImport, UnreadableMemoryFilesFailAndWriteNothing) {
  auto store = open_store();
  write_file(dir_ / "bad.md", "good entry \xC2\xA7 broken \xFF\xFE bytes");
  struct Case {
    fs::path file;
  } cases[] = {{dir_ / "bad.md"}, {dir_ / "missing.md"}, {dir_}};
  for (const auto& c : cases) {
    ImportReport r;
    auto result = store.import_markdown_memories(c.file, "global", "global", r);
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error().code, error_code::kFilesystem);
    EXPECT_EQ(r, ImportReport{});
  }
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM global_memories"), 0);
}

TEST_F(StoreLegacyImport, SkillFoldersGiveQualifiedRowsAndSkipOtherEntries) {
  auto store = open_store();
  const fs::path skills = dir_ / "skills";
  write_file(skills / "deploy" / "SKILL.md", "# Deploy\nwhen_to_use: on release\n");
  write_file(skills / "lint.md", "description: \"Run the linters\"\n");
  write_file(skills / "notes.txt", "description: ignored\n");
  write_file(skills / "Upper.MD", "description: ignored\n");
  fs::create_directories(skills / "empty");
  ImportReport r;
  ASSERT_TRUE(store.import_skills_from_dir(skills, "global", "", r));
  ASSERT_TRUE(store.import_skills_from_dir(skills, "project", "web", r));
  EXPECT_EQ(r, (ImportReport{.skills = 4}));
  EXPECT_EQ(query_text(store, "SELECT group_concat(name, ',') FROM (SELECT name FROM skills ORDER BY name)"),
            "global:deploy,global:lint,project:web:deploy,project:web:lint");
  EXPECT_EQ(query_text(store, "SELECT description FROM skills WHERE name = 'global:deploy'"),
            "Procedural skill: global:deploy");
  EXPECT_EQ(query_text(store, "SELECT when_to_use FROM skills WHERE name = 'global:deploy'"), "on release");
  EXPECT_EQ(query_text(store, "SELECT description FROM skills WHERE name = 'project:web:lint'"), "Run the linters");
  EXPECT_EQ(query_text(store, "SELECT scope || '/' || project FROM skills WHERE name = 'project:web:lint'"),
            "project/web");
  EXPECT_EQ(query_text(store, "SELECT procedure_steps FROM skills WHERE name = 'global:lint'"),
            "[\"description: \\\"Run the linters\\\"\\n\"]");

  // Unchanged files are duplicates; a changed file updates its row and counts again,
  // keeping the columns the import does not own.
  ASSERT_TRUE(store.db().exec("UPDATE skills SET pitfalls = '[\"p\"]' WHERE name = 'global:lint'"));
  write_file(skills / "lint.md", "description: Lint everything\n");
  ImportReport again;
  ASSERT_TRUE(store.import_skills_from_dir(skills, "global", "", again));
  EXPECT_EQ(again, (ImportReport{.skills = 1, .skipped_duplicates = 1}));
  EXPECT_EQ(query_text(store, "SELECT description || ' ' || pitfalls FROM skills WHERE name = 'global:lint'"),
            "Lint everything [\"p\"]");
}

TEST_F(StoreLegacyImport, ABrokenSkillFileRollsBackTheWholeFolder) {
  auto store = open_store();
  write_file(dir_ / "skills" / "a.md", "fine\n");
  write_file(dir_ / "skills" / "b.md", "bad \xC0\x80\n");
  ImportReport r;
  auto result = store.import_skills_from_dir(dir_ / "skills", "global", "", r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, error_code::kFilesystem);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM import_ledger"), 0);
  EXPECT_FALSE(store.import_skills_from_dir(dir_ / "no-such-folder", "global", "", r));
}

// A legacy sessions.db as older installations wrote it.
void make_sessions_db(const fs::path& p) {
  auto db = make_db(p);
  ASSERT_TRUE(db.exec_script(R"SQL(
CREATE TABLE memories (id INTEGER PRIMARY KEY, project TEXT, target TEXT, category TEXT, content TEXT,
                       failure_reason TEXT);
CREATE TABLE sessions (id TEXT PRIMARY KEY, project TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, timestamp TEXT);
INSERT INTO memories VALUES (1, 'web', 'memory', 'build', '  uses pnpm  ', NULL);
INSERT INTO memories VALUES (2, '   ', 'memory', NULL, 'global fact', NULL);
INSERT INTO memories VALUES (3, 'web', 'user', 'style', 'prefers tabs', NULL);
INSERT INTO memories VALUES (4, NULL, 'other', NULL, 'ignored target', NULL);
INSERT INTO memories VALUES (5, NULL, 'memory', NULL, '   ', NULL);
INSERT INTO memories VALUES (6, 'web', 'memory', 'ci', 'uses pnpm', NULL);
INSERT INTO sessions VALUES ('s1', 'web');
INSERT INTO messages VALUES ('m1', 's1', 'user', ' hello ', '2026-01-02T03:04:05Z');
INSERT INTO messages VALUES ('m2', 's1', 'assistant', 'hi there', 'yesterday');
INSERT INTO messages VALUES ('m3', 's1', 'system', 'not imported', '2026-01-02T03:04:05Z');
INSERT INTO messages VALUES ('m4', 'orphan', 'user', 'lost session', '2026-01-02T03:04:06.500+00:00');
INSERT INTO messages VALUES ('m5', 's1', 'user', '   ', '2026-01-02T03:04:05Z');
)SQL"));
}

TEST_F(StoreLegacyImport, SessionsDbMemoriesAndMessagesAreImportedOnce) {
  ScopedEnv device("BRISEL_DEVICE", "laptop");
  auto store = open_store();
  make_sessions_db(dir_ / "sessions.db");
  ImportReport r;
  const int64_t before = base::time::now_epoch_ms();
  ASSERT_TRUE(store.import_from_legacy_sqlite(dir_ / "sessions.db", r));
  EXPECT_EQ(r, (ImportReport{.user_memories = 1, .global_memories = 1, .project_memories = 2, .session_messages = 3}));
  // Same text, other category: one row, tags of the later entry.
  EXPECT_EQ(query_text(store, "SELECT group_concat(content || tags) FROM project_memories WHERE repo = 'web'"),
            "uses pnpm[\"ci\"]");
  EXPECT_EQ(query_text(store, "SELECT tags FROM global_memories WHERE content = 'global fact'"), "[\"imported\"]");
  EXPECT_EQ(query_text(store, "SELECT user_id FROM user_memories"), "laptop");
  EXPECT_EQ(query_text(store, "SELECT target_uri FROM import_ledger WHERE source_kind = 'user'"),
            "brisel://user/laptop");
  EXPECT_EQ(query_text(store, "SELECT group_concat(project || ':' || content || ':' || turn_index, '|') FROM "
                              "(SELECT * FROM session_messages ORDER BY turn_index)"),
            "web:hello:0|web:hi there:1|default:lost session:2");
  EXPECT_EQ(query_int(store, "SELECT timestamp FROM session_messages WHERE content = 'hello'"), 1767323045000);
  EXPECT_EQ(query_int(store, "SELECT timestamp FROM session_messages WHERE content = 'lost session'"), 1767323046500);
  EXPECT_GE(query_int(store, "SELECT timestamp FROM session_messages WHERE content = 'hi there'"), before);

  ImportReport again;
  ASSERT_TRUE(store.import_from_legacy_sqlite(dir_ / "sessions.db", again));
  EXPECT_EQ(again, (ImportReport{.skipped_duplicates = 7}));
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM session_messages"), 3);
}

TEST_F(StoreLegacyImport, BrokenSessionsDbFailsWithADatabaseError) {
  auto store = open_store();
  write_file(dir_ / "text.db", std::string(4096, 'x'));
  {
    auto db = make_db(dir_ / "null.db");
    ASSERT_TRUE(db.exec_script(R"SQL(
CREATE TABLE memories (id INTEGER, project TEXT, target TEXT, category TEXT, content TEXT, failure_reason TEXT);
INSERT INTO memories VALUES (1, NULL, 'memory', NULL, NULL, NULL);
)SQL"));
  }
  {
    auto db = make_db(dir_ / "integer.db");
    ASSERT_TRUE(db.exec_script(R"SQL(
CREATE TABLE memories (id INTEGER, project TEXT, target TEXT, category TEXT, content, failure_reason TEXT);
INSERT INTO memories VALUES (1, NULL, 'memory', NULL, 'fine', NULL);
INSERT INTO memories VALUES (2, NULL, 'memory', NULL, 42, NULL);
)SQL"));
  }
  {
    auto db = make_db(dir_ / "no-tables.db");
    ASSERT_TRUE(db.exec_script("CREATE TABLE unrelated (x);"));
  }
  for (const char* name : {"text.db", "null.db", "integer.db", "no-tables.db", "missing.db"}) {
    ImportReport r;
    auto result = store.import_from_legacy_sqlite(dir_ / name, r);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, error_code::kDatabase) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing.db"));  // opened read-only, never created
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM import_ledger"), 0);
}

// A legacy native store of the oldest form: no team scope, skills without scope.
void make_native_store(const fs::path& p) {
  auto db = make_db(p);
  ASSERT_TRUE(db.exec_script(R"SQL(
CREATE TABLE events (id INTEGER PRIMARY KEY, event_id TEXT UNIQUE, uri TEXT, action TEXT, payload TEXT,
                     timestamp INTEGER, origin_device TEXT, signature TEXT);
CREATE TABLE team_messages (id INTEGER PRIMARY KEY, channel TEXT, sender TEXT, content TEXT, timestamp INTEGER);
CREATE TABLE user_memories (id INTEGER PRIMARY KEY, user_id TEXT, content TEXT, tags TEXT, updated_at INTEGER);
CREATE TABLE project_memories (id INTEGER PRIMARY KEY, repo TEXT, content TEXT, tags TEXT, updated_at INTEGER);
CREATE TABLE global_memories (id INTEGER PRIMARY KEY, topic TEXT, content TEXT, tags TEXT, updated_at INTEGER);
CREATE TABLE skills (id INTEGER PRIMARY KEY, name TEXT, description TEXT, required_capabilities TEXT,
                     procedure_steps TEXT, updated_at INTEGER);
CREATE TABLE vault_notes (id INTEGER PRIMARY KEY, category TEXT, slug TEXT, title TEXT, content_md TEXT,
                          frontmatter_json TEXT, updated_at INTEGER);
INSERT INTO events VALUES (1, 'e1', 'brisel://user/alice', 'remember', '{}', 10, 'old', '');
INSERT INTO events VALUES (2, 'e2', 'brisel://failures/x', 'record', '{}', 11, 'old', '');
INSERT INTO team_messages VALUES (1, 'ops', 'bob', 'deploy done', 100);
INSERT INTO team_messages VALUES (2, 'ops', 'bob', 'deploy done', 100);
INSERT INTO user_memories VALUES (1, 'alice', 'likes tea', '["x"]', 5);
INSERT INTO project_memories VALUES (1, 'web', 'uses pnpm', '[]', 6);
INSERT INTO global_memories VALUES (1, 'global', 'never copied', '[]', 7);
INSERT INTO skills VALUES (1, 'deploy', 'Deploy', '[]', '["step"]', 8);
INSERT INTO skills VALUES (2, 'project:web:lint', 'Lint', '[]', '[]', 9);
INSERT INTO vault_notes VALUES (1, 'ideas', 'alpha', 'Alpha', 'body', '{}', 12);
)SQL"));
}

TEST_F(StoreLegacyImport, NativeStoreMergeCopiesOnceAndNeverOverwrites) {
  auto store = open_store();
  make_native_store(dir_ / "legacy" / "brisel.db");
  ASSERT_TRUE(store.db().exec("INSERT INTO user_memories (user_id, content, tags, updated_at) "
                              "VALUES ('alice', 'likes tea', '[\"mine\"]', 99)"));
  write_file(dir_ / "legacy" / "vault" / "ideas" / "alpha.md", "legacy alpha");
  write_file(dir_ / "legacy" / "vault" / "ideas" / "beta.md", "legacy beta");
  write_file(dir_ / "legacy" / "vault" / "ideas" / "image.png", "png");
  write_file(dir_ / "vault" / "ideas" / "alpha.md", "current alpha");

  auto r = store.merge_native_store(dir_ / "legacy" / "brisel.db", dir_ / "legacy" / "vault", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ImportReport{.project_memories = 1, .skills = 2, .skipped_duplicates = 2, .events = 1,
                              .team_messages = 1, .vault_notes = 1, .vault_files = 1}));
  EXPECT_EQ(query_text(store, "SELECT tags FROM user_memories WHERE user_id = 'alice'"), "[\"mine\"]");
  EXPECT_EQ(query_text(store, "SELECT scope FROM team_messages"), "kestrum");
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM global_memories"), 0);
  EXPECT_EQ(query_text(store, "SELECT group_concat(name || '/' || scope || '/' || pitfalls, ',') FROM "
                              "(SELECT * FROM skills ORDER BY name)"),
            "global:deploy/global/[],project:web:lint/global/[]");
  EXPECT_EQ(read_file(dir_ / "vault" / "ideas" / "alpha.md"), "current alpha");
  EXPECT_EQ(read_file(dir_ / "vault" / "ideas" / "beta.md"), "legacy beta");
  EXPECT_FALSE(fs::exists(dir_ / "vault" / "ideas" / "image.png"));

  auto again = store.merge_native_store(dir_ / "legacy" / "brisel.db", dir_ / "legacy" / "vault", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ImportReport{.skipped_duplicates = 8}));
}

TEST_F(StoreLegacyImport, MergeQualifiesScopedSkillNames) {
  auto store = open_store();
  {
    auto db = make_db(dir_ / "scoped.db");
    ASSERT_TRUE(db.exec_script(R"SQL(
CREATE TABLE skills (name TEXT, description TEXT, scope TEXT, project TEXT, when_to_use TEXT,
  required_capabilities TEXT, procedure_steps TEXT, pitfalls TEXT, verification_steps TEXT, updated_at INTEGER);
INSERT INTO skills VALUES ('deploy', 'd', 'project', 'web', 'w', '[]', '[]', '[]', '[]', 1);
INSERT INTO skills VALUES ('build', 'd', 'project', '', '', '[]', '[]', '[]', '[]', 1);
INSERT INTO skills VALUES ('global:keep', 'd', 'project', 'web', '', '[]', '[]', '[]', '[]', 1);
CREATE TABLE team_messages (channel TEXT, sender TEXT, content TEXT, timestamp INTEGER, scope TEXT);
INSERT INTO team_messages VALUES ('ops', 'bob', 'same', 1, 'alpha');
INSERT INTO team_messages VALUES ('ops', 'bob', 'same', 1, 'beta');
)SQL"));
  }
  auto r = store.merge_native_store(dir_ / "scoped.db", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ImportReport{.skills = 3, .skipped_duplicates = 1, .team_messages = 1}));
  EXPECT_EQ(query_text(store, "SELECT group_concat(name, ',') FROM (SELECT name FROM skills ORDER BY name)"),
            "global:keep,project::build,project:web:deploy");
  EXPECT_EQ(query_text(store, "SELECT scope FROM team_messages"), "alpha");
}

TEST_F(StoreLegacyImport, MergeOfTheStoreItselfOrNothingChangesNothing) {
  auto store = open_store();
  ASSERT_TRUE(store.remember_user("alice", "likes tea", {}, "laptop"));
  const fs::path roundabout = db_path().parent_path() / ".." / "brisel" / "brisel.db";
  ::testing::internal::CaptureStderr();
  auto self = store.merge_native_store(roundabout, std::nullopt, true);
  auto missing = store.merge_native_store(dir_ / "none.db", std::nullopt, true);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, ImportReport{});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ImportReport{});
  EXPECT_EQ(said, "[brisel-import] Skipping self-merge for " + roundabout.string() + "\n" +
                      "[brisel-import] No legacy native store at " + (dir_ / "none.db").string() + "\n");
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM user_memories"), 1);
  {
    auto db = make_db(dir_ / "nulls.db");
    ASSERT_TRUE(db.exec_script("CREATE TABLE user_memories (user_id TEXT, content TEXT, tags TEXT, updated_at "
                               "INTEGER); INSERT INTO user_memories VALUES ('bob', 'x', NULL, 1);"));
  }
  {
    auto db = make_db(dir_ / "text-time.db");
    ASSERT_TRUE(db.exec_script("CREATE TABLE team_messages (channel TEXT, sender TEXT, content TEXT, timestamp); "
                               "INSERT INTO team_messages VALUES ('ops', 'bob', 'hi', 'yesterday');"));
  }
  for (const char* name : {"nulls.db", "text-time.db"}) {
    auto broken = store.merge_native_store(dir_ / name, std::nullopt, false);
    ASSERT_FALSE(broken) << name;
    EXPECT_EQ(broken.error().code, error_code::kDatabase) << name;
  }
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM team_messages"), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM user_memories"), 1);
}

TEST_F(StoreLegacyImport, VaultCopyNeverWritesThroughLinksOutsideTheVault) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(dir_ / "legacy" / "note.md", "legacy note");
  write_file(dir_ / "legacy" / "ideas" / "idea.md", "legacy idea");
  fs::create_directories(dir_ / "vault");
  // A dangling link named like a legacy file, and a category folder that is a link out.
  fs::create_symlink(outside / "note.md", dir_ / "vault" / "note.md");
  fs::create_symlink(outside, dir_ / "vault" / "ideas");
  auto copied = copy_vault_files(dir_ / "legacy", dir_ / "vault", false);
  EXPECT_FALSE(copied && *copied > 0);
  EXPECT_FALSE(fs::exists(outside / "note.md"));
  EXPECT_FALSE(fs::exists(outside / "idea.md"));

  // A legacy link cycle ends with an error instead of recursing for ever.
  fs::create_directories(dir_ / "cyclic" / "a");
  fs::create_directory_symlink(dir_ / "cyclic", dir_ / "cyclic" / "a" / "loop");
  auto cycle = copy_vault_files(dir_ / "cyclic", dir_ / "vault2", false);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().code, error_code::kFilesystem);
}

TEST_F(StoreLegacyImport, FullImportWalksEveryInputAndSkipsHiddenProjects) {
  const fs::path home = dir_ / "home";
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv device("BRISEL_DEVICE", "laptop");
  auto store = open_store();
  make_native_store(home / ".brisel" / "brisel.db");
  write_file(home / ".brisel" / "vault" / "ideas" / "alpha.md", "legacy alpha");
  const fs::path source = dir_ / "ostrel";
  make_sessions_db(source / "sessions.db");
  write_file(source / "USER.md", "prefers tabs \xC2\xA7 likes tea");
  write_file(source / "MEMORY.md", "global fact \xC2\xA7 from markdown");
  write_file(source / "skills" / "review.md", "description: Review\n");
  const fs::path projects = dir_ / "projects";
  write_file(projects / "api" / "MEMORY.md", "rate limits");
  write_file(projects / "api" / "skills" / "deploy" / "SKILL.md", "deploy api\n");
  write_file(projects / ".hidden" / "MEMORY.md", "never");
  write_file(projects / "plain-file", "never");

  auto r = store.import_ostrel(source, projects, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (ImportReport{.user_memories = 1 + 1 + 2,
                              .global_memories = 1 + 2,
                              .project_memories = 1 + 2 + 1,
                              .skills = 2 + 1 + 1,
                              .session_messages = 3,
                              .skipped_duplicates = 1,
                              .events = 1,
                              .team_messages = 1,
                              .vault_notes = 1,
                              .vault_files = 1}));
  EXPECT_EQ(query_text(store, "SELECT name FROM skills WHERE project = 'api'"), "project:api:deploy");
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM project_memories WHERE content = 'never'"), 0);
  EXPECT_TRUE(fs::exists(dir_ / "vault" / "ideas" / "alpha.md"));

  auto again = store.import_ostrel(source, projects, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped_duplicates, 8u + 7 + 5 + 2);
  EXPECT_EQ(again->user_memories + again->global_memories + again->project_memories + again->skills +
                again->session_messages + again->events + again->team_messages + again->vault_notes +
                again->vault_files,
            0u);
}

TEST_F(StoreLegacyImport, FullImportOfNothingIsEmptyAndABadInputStopsIt) {
  const fs::path home = dir_ / "home";
  ScopedEnv home_env("HOME", home.c_str());
  auto store = open_store();
  auto empty = store.import_ostrel(dir_ / "no-source", dir_ / "no-projects", false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ImportReport{});

  write_file(dir_ / "src" / "USER.md", "user fact");
  write_file(dir_ / "src" / "MEMORY.md", "broken \xFF");
  auto failed = store.import_ostrel(dir_ / "src", std::nullopt, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, error_code::kFilesystem);
  // The earlier file's transaction stays committed.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM user_memories"), 1);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM global_memories"), 0);
}

}  // namespace
}  // namespace brisel::store
