#include "base/tests/temp_dir.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/materialized_files.hpp"
#include "engine/skills/materializer.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/store/store.hpp"

#include <fstream>

namespace brisel::skills {
namespace {

namespace fs = std::filesystem;

const std::string kUser = "usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
const std::string kOtherUser = "usr_1b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
std::string digest(std::string_view seed) { return Digest::from_raw(seed).text(); }
std::string uri(std::string_view slug) { return "brisel://skills/personal/" + kUser + "/" + std::string(slug); }
std::string uri_at(std::string_view slug, std::string_view seed) { return uri(slug) + "/revisions/" + digest(seed); }

// Personal scopes belong to their user; every other scope is refused here.
std::optional<SkillError> owner_only(const SkillCaller& caller, base::sqlite::Database&, const records::SkillScope& scope,
                                     std::string_view) {
  if (scope.index() == 0 && scope_id(scope) == caller.user_id) return std::nullopt;
  return SkillError::make(SkillErrorCode::AUTHORIZATION_REQUIRED, "scope not authorized for this identity");
}

class SkillLoads : public base::testing::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    auto opened = store::BriselStore::open(dir_ / "store" / "brisel.db");
    ASSERT_TRUE(opened) << opened.error().message;
    store_.emplace(std::move(*opened));
    root_ = dir_ / "store";
    package("p1", "review", {{"r1", "content", "m1"}, {"r2", "content", "m2"}}, {"r2"});
    package("p2", "other", {{"r3", "content", "m3"}}, {"r3"});
    package("p3", "gone", {{"r4", "content", "m4"}, {"r5", "tombstone", ""}}, {"r5"});
    package("p4", "split", {{"r6", "content", "m6"}, {"r7", "content", "m7"}}, {"r6", "r7"});
    package("p5", "bare", {{"r8", "content", ""}}, {"r8"});
  }

  struct Rev {
    const char* seed;
    const char* kind;
    const char* manifest_seed;  // "" for none
  };
  void package(const std::string& id, const std::string& slug, std::initializer_list<Rev> revisions,
               std::initializer_list<const char*> heads) {
    auto& db = store_->db();
    ASSERT_TRUE(db.exec("INSERT INTO skill_packages VALUES (?1,'personal',?2,?3,'t')", id, kUser, slug));
    for (const auto& r : revisions) {
      const std::optional<std::string> manifest =
          *r.manifest_seed ? std::optional<std::string>(digest(r.manifest_seed)) : std::nullopt;
      ASSERT_TRUE(db.exec("INSERT INTO skill_revisions VALUES (?1,?2,'{}',?3,?4,'t')", digest(r.seed), id, r.kind, manifest));
    }
    for (const char* h : heads) ASSERT_TRUE(db.exec("INSERT INTO skill_heads VALUES (?1,?2)", id, digest(h)));
  }

  SkillStoreAccess access() { return {store_->db(), root_}; }
  SkillCaller caller() const { return {kUser, "dev_1", std::nullopt, std::nullopt}; }
  SkillLoadRecord load(std::string_view target, std::string_view context = "ctx") {
    auto r = loads_.open_load(access(), caller(), target, context);
    EXPECT_TRUE(std::holds_alternative<SkillLoadRecord>(r))
        << (std::holds_alternative<SkillError>(r) ? std::get<SkillError>(r).message : "");
    return std::holds_alternative<SkillLoadRecord>(r) ? std::get<SkillLoadRecord>(r) : SkillLoadRecord{};
  }
  // Writes a file of the load and records its materialization row.
  void materialize(const SkillLoadRecord& l, const std::string& path, std::string_view bytes, const char* state) {
    fs::create_directories((l.materialization_dir / path).parent_path());
    std::ofstream(l.materialization_dir / path, std::ios::binary) << bytes;
    ASSERT_TRUE(store_->db().exec("INSERT INTO skill_materializations VALUES (?1,?2,?3,?4,?5,?6)", l.context_digest,
                                  l.package.package_id, l.revision_digest, path, digest(bytes), state));
  }

  std::optional<store::BriselStore> store_;
  fs::path root_;
  Materializer loads_{owner_only};
};

TEST_F(SkillLoads, Resolution) {
  const struct {
    const char* name;
    std::string uri;
    std::optional<SkillErrorCode> code;
    std::string message_or_revision;
  } kCases[] = {
      {"active head", uri("review"), std::nullopt, digest("r2")},
      {"current head named", uri_at("review", "r2"), std::nullopt, digest("r2")},
      {"older revision", uri_at("review", "r1"), SkillErrorCode::PACKAGE_CONFLICTED,
       "explicit revision load on a conflicted package must address a current head"},
      {"other package's revision", uri_at("review", "r3"), SkillErrorCode::NOT_FOUND_OR_DENIED,
       "revision does not belong to this package"},
      {"unknown revision", uri_at("review", "nope"), SkillErrorCode::NOT_FOUND_OR_DENIED,
       "revision does not belong to this package"},
      {"tombstone head", uri("gone"), SkillErrorCode::PACKAGE_DELETED, "skill package is deleted"},
      {"tombstone, older content named", uri_at("gone", "r4"), SkillErrorCode::PACKAGE_DELETED, "skill package is deleted"},
      {"conflicted", uri("split"), SkillErrorCode::PACKAGE_CONFLICTED,
       "package has multiple heads; select an exact revision to inspect"},
      {"conflicted, head named", uri_at("split", "r7"), std::nullopt, digest("r7")},
      {"no manifest", uri("bare"), SkillErrorCode::DB_ERROR, "content revision lacks a manifest"},
      {"no package", uri("missing"), SkillErrorCode::NOT_FOUND_OR_DENIED, "skill package not found"},
      {"other user", "brisel://skills/personal/" + kOtherUser + "/review", SkillErrorCode::AUTHORIZATION_REQUIRED,
       "scope not authorized for this identity"},
      {"bad URI", "brisel://skills/personal/" + kUser + "/review/", SkillErrorCode::INVALID_URI,
       "too many identity segments"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = loads_.select_load_revision(access(), caller(), c.uri);
    if (c.code) {
      ASSERT_TRUE(std::holds_alternative<SkillError>(r));
      EXPECT_EQ(std::get<SkillError>(r).code, *c.code);
      EXPECT_EQ(std::get<SkillError>(r).message, c.message_or_revision);
    } else {
      ASSERT_TRUE(std::holds_alternative<SkillLoadTarget>(r)) << std::get<SkillError>(r).message;
      EXPECT_EQ(std::get<SkillLoadTarget>(r).revision_digest, c.message_or_revision);
    }
  }
}

TEST_F(SkillLoads, LoadRecordsShareTheFolderOfTheirContext) {
  const SkillLoadRecord a = load(uri_at("review", "r2"));
  const SkillLoadRecord b = load(uri("review"));
  EXPECT_NE(a.load_id, b.load_id);
  EXPECT_EQ(a.load_id.size(), 41u);
  EXPECT_EQ(a.load_id.rfind("load_", 0), 0u);
  EXPECT_EQ(a.materialization_dir, b.materialization_dir);
  EXPECT_EQ(a.uri, uri("review"));
  EXPECT_EQ(a.manifest_digest, digest("m2"));
  EXPECT_EQ(a.context, "ctx");
  EXPECT_EQ(a.context_digest,
            tagged_digest("brisel.skill.context.v2",
                          "store=" + fs::canonical(root_).string() + "|context=ctx|user=" + kUser + "|device=dev_1|project=|session="));
  // Named by the manifest digest, below the canonical store root.
  EXPECT_EQ(a.materialization_dir, fs::canonical(root_) / "skills" / "materialized" / a.context_digest.substr(7) / "p1" /
                                       digest("m2").substr(7));
  EXPECT_NE(load(uri("review"), "other ctx").materialization_dir, a.materialization_dir);
  EXPECT_NE(load(uri("split") + "/revisions/" + digest("r6")).materialization_dir, a.materialization_dir);

  // The same store reached through a link gives the same folder.
  fs::create_directory_symlink(root_, dir_ / "link");
  auto linked = loads_.open_load({store_->db(), dir_ / "link"}, caller(), uri("review"), "ctx");
  EXPECT_EQ(std::get<SkillLoadRecord>(linked).materialization_dir, a.materialization_dir);
  EXPECT_EQ(std::get<SkillLoadRecord>(linked).context_digest, a.context_digest);
  // Nothing was written.
  auto st = store_->db().prepare("SELECT COUNT(*) FROM skill_materializations");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_int64(0), 0);
  EXPECT_FALSE(fs::exists(root_ / "skills" / "materialized"));
}

TEST_F(SkillLoads, VerifiedReads) {
  const SkillLoadRecord l = load(uri("review"));
  materialize(l, "SKILL.md", "---\nname: review\n---\n", "verified");
  materialize(l, "docs/pending.md", "pending", "staged");
  materialize(l, "run.sh", "#!/bin/sh\n", "verified");
  EXPECT_EQ(std::get<std::string>(loads_.read_materialized(access(), l, "SKILL.md")), "---\nname: review\n---\n");

  auto pending = loads_.read_materialized(access(), l, "docs/pending.md");
  EXPECT_EQ(std::get<SkillError>(pending).code, SkillErrorCode::BLOBS_PENDING);
  EXPECT_EQ(std::get<SkillError>(pending).message, "path 'docs/pending.md' has not been materialized for this load");
  EXPECT_EQ(std::get<SkillError>(loads_.read_materialized(access(), l, "missing.md")).code, SkillErrorCode::BLOBS_PENDING);

  // A load of another context does not see these rows.
  const SkillLoadRecord other = load(uri("review"), "other ctx");
  EXPECT_EQ(std::get<SkillError>(loads_.read_materialized(access(), other, "SKILL.md")).code, SkillErrorCode::BLOBS_PENDING);

  std::ofstream(l.materialization_dir / "SKILL.md", std::ios::trunc) << "altered";
  auto altered = loads_.read_materialized(access(), l, "SKILL.md");
  EXPECT_EQ(std::get<SkillError>(altered).code, SkillErrorCode::MATERIALIZATION_TAMPERED);
  EXPECT_EQ(std::get<SkillError>(altered).message, (l.materialization_dir / "SKILL.md").string() +
                                                        " failed digest verification (expected " +
                                                        digest("---\nname: review\n---\n") + ")");

  fs::remove(l.materialization_dir / "run.sh");
  std::ofstream(dir_ / "outside.sh") << "#!/bin/sh\n";
  fs::create_symlink(dir_ / "outside.sh", l.materialization_dir / "run.sh");
  auto linked = loads_.read_materialized(access(), l, "run.sh");
  EXPECT_EQ(std::get<SkillError>(linked).code, SkillErrorCode::MATERIALIZATION_TAMPERED);
  EXPECT_EQ(std::get<SkillError>(linked).message, (l.materialization_dir / "run.sh").string() + " is not a regular file");

  fs::remove(l.materialization_dir / "run.sh");
  auto gone = loads_.read_materialized(access(), l, "run.sh");
  EXPECT_EQ(std::get<SkillError>(gone).code, SkillErrorCode::IO_ERROR);
}

// A caller's path used to be joined to the load's folder as given, so "../" or an
// absolute path with a matching row read files outside it.
TEST_F(SkillLoads, PathsOutsideTheLoadAreRefusedBeforeTheJoin) {
  const SkillLoadRecord l = load(uri("review"));
  fs::create_directories(l.materialization_dir);
  const std::string secret = "secret";
  std::ofstream(l.materialization_dir.parent_path() / "secret.txt") << secret;
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {"../secret.txt", "dot segments are not allowed"},
      {"docs/../../secret.txt", "dot segments are not allowed"},
      {(l.materialization_dir.parent_path() / "secret.txt").string(), "path must be relative"},
      {"", "path must not be empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(store_->db().exec("INSERT INTO skill_materializations VALUES (?1,?2,?3,?4,?5,'verified')",
                                  l.context_digest, l.package.package_id, l.revision_digest, c.path, digest(secret)));
    auto r = loads_.read_materialized(access(), l, c.path);
    ASSERT_TRUE(std::holds_alternative<SkillError>(r));
    EXPECT_EQ(std::get<SkillError>(r).code, SkillErrorCode::PATH_INVALID);
    EXPECT_EQ(std::get<SkillError>(r).message, c.message);
  }
}

TEST(SkillCheckedRead, FileKinds) {
  const fs::path dir = base::testing::make_temp_dir("skill-read");
  std::ofstream(dir / "a.txt") << "abc";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "a.txt", dir / "link");
  EXPECT_EQ(std::get<std::string>(read_skill_file_checked(dir / "a.txt", digest("abc"))), "abc");
  EXPECT_EQ(std::get<SkillError>(read_skill_file_checked(dir / "sub", digest("abc"))).message,
            (dir / "sub").string() + " is not a regular file");
  EXPECT_EQ(std::get<SkillError>(read_file_nofollow(dir / "link")).message, (dir / "link").string() + " is a symlink");
  EXPECT_EQ(std::get<SkillError>(read_file_nofollow(dir / "none")).message, (dir / "none").string() + " does not exist");
  EXPECT_EQ(std::get<SkillError>(read_skill_file_checked(dir / "none", digest("abc"))).code, SkillErrorCode::IO_ERROR);
  EXPECT_EQ(materialization_directory(dir, "sha256:x", "p", "blake3:ab"),
            fs::canonical(dir) / "skills" / "materialized" / "" / "p" / "ab");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisel::skills
