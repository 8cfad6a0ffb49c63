// The canonical writer against a real store file: create, replace, replay, the head
// lifecycle of deletion and restore, patches and their refusals, guards and retirement.
#include "base/process.hpp"
#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/patch_ops.hpp"
#include "engine/skills/revision_digest.hpp"
#include "engine/skills/skill_writer.hpp"
#include "engine/skills/tests/writer_fixture.hpp"
#include "engine/skills/write_receipts.hpp"
#include "engine/store/tests/store_fixture.hpp"

#include <gtest/gtest.h>

namespace brisel::skills {
namespace {

using records::Value;
using namespace testing;

class WriterTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open_store());
    ASSERT_TRUE(insert_local_identity(store_->db()));
    auto blobs = SkillBlobStore::open(db_path().parent_path());
    ASSERT_TRUE(std::holds_alternative<SkillBlobStore>(blobs));
    writer_.emplace(store_->db(), std::get<SkillBlobStore>(blobs), writer_identity());
  }

  Value ok(const SkillResult<Value>& r) {
    if (auto* e = std::get_if<SkillError>(&r)) {
      ADD_FAILURE() << e->to_json();
      return Value::object();
    }
    return std::get<Value>(r);
  }
  SkillError refused(const SkillResult<Value>& r) {
    if (auto* v = std::get_if<Value>(&r)) {
      ADD_FAILURE() << "expected a refusal, got " << records::to_text(*v);
      return SkillError::make(SkillErrorCode::IO_ERROR, "");
    }
    return std::get<SkillError>(r);
  }
  int64_t count(base::sqlite::Sql sql) { return store::testing::query_int(*store_, sql); }
  // Everything a refused write must leave unchanged.
  std::string snapshot() {
    return std::to_string(count("SELECT COUNT(*) FROM skill_revisions")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM skill_heads")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM skill_events")) + "/" +
           std::to_string(count("SELECT COUNT(*) FROM skill_idempotency")) + "/" +
           std::to_string(count("SELECT generation FROM skill_catalog_meta"));
  }
  std::string create(const std::string& slug, const FileList& files) {
    return ok(writer_->write(create_call(slug, "create-" + slug, files)))["revision"].as_string();
  }

  std::optional<store::BriselStore> store_;
  std::optional<Writer> writer_;
};

TEST_F(WriterTest, CreateCommitsOneHeadAndReplaysTheStoredDocument) {
  auto call = create_call("review", "k1", package_files("review", 3, 1));
  Value doc = ok(writer_->write(call));
  EXPECT_EQ(doc["committed"], Value(true));
  EXPECT_EQ(doc["no_op"], Value(false));
  EXPECT_EQ(doc["uri"], Value("brisel://skills/personal/" + kWriterUser + "/review"));
  EXPECT_TRUE(doc["package_id"].as_string().starts_with("pkg_"));
  EXPECT_EQ(doc["heads"], Value(Value::Array{doc["revision"]}));
  EXPECT_EQ(doc["catalog_generation"], Value(1));
  EXPECT_EQ(doc["materialization"]["state"], Value("not_requested"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_files"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_slot_ledger WHERE origin_event_id != ''"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_outbox WHERE kind='derivatives'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_search_fts"), 1);

  // The revision digest is recomputed from the stored record.
  auto stored = store::SkillCatalog(store_->db()).revision(doc["revision"].as_string());
  ASSERT_TRUE(std::holds_alternative<std::optional<records::PackageRevision>>(stored));
  const auto& record = *std::get<std::optional<records::PackageRevision>>(stored);
  EXPECT_EQ(std::get<Digest>(revision_digest(record)).text(), doc["revision"].as_string());

  const std::string before = snapshot();
  Value again = ok(writer_->write(call));
  EXPECT_EQ(again["replayed"], Value(true));
  EXPECT_EQ(again["revision"], doc["revision"]);
  EXPECT_EQ(snapshot(), before);

  auto other = call;
  other.change_reason = "another reason";
  EXPECT_EQ(refused(writer_->write(other)).code, SkillErrorCode::IDEMPOTENCY_MISMATCH);
}

// Every stored file's blob is named by the BLAKE3 of its bytes, as b3sum computes it.
TEST_F(WriterTest, BlobNamesAgreeWithB3sum) {
  create("hashed", package_files("hashed", 4, 1));
  auto st = store_->db().prepare("SELECT blob_digest, bytes FROM skill_files");
  ASSERT_TRUE(st.ok());
  int checked = 0;
  while (*st->step()) {
    const std::string digest = st->column_text(0);
    const auto path = std::get<std::filesystem::path>(writer_->blobs().blob_path(digest));
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), st->column_int64(1));
    base::process::Options o;
    o.argv = {"b3sum", "--no-names", path.string()};
    auto r = base::process::run(o);
    ASSERT_TRUE(r.ok()) << "b3sum is needed (scripts/bootstrap installs it)";
    EXPECT_EQ("blake3:" + r->out.substr(0, 64), digest);
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

TEST_F(WriterTest, FullReplaceMovesTheHeadOrIsANoOpForUnchangedContent) {
  const std::string first = create("deploy", package_files("deploy", 2, 1));
  Value same = ok(writer_->write(replace_call("deploy", "r1", heads({first}), package_files("deploy", 2, 1))));
  EXPECT_EQ(same["no_op"], Value(true));
  EXPECT_EQ(same["revision"], Value(first));
  EXPECT_EQ(count("SELECT generation FROM skill_catalog_meta"), 1);
  EXPECT_EQ(ok(writer_->write(replace_call("deploy", "r1", heads({first}), package_files("deploy", 2, 1))))["replayed"],
            Value(true));

  Value moved = ok(writer_->write(replace_call("deploy", "r2", heads({first}), package_files("deploy", 2, 2))));
  EXPECT_EQ(moved["committed"], Value(true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_heads"), 1);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads"),
            moved["revision"].as_string());
  // The slot keeps the event of the write that allocated it.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT origin_event_id) FROM skill_slot_ledger"), 1);

  SkillError stale = refused(writer_->write(replace_call("deploy", "r3", heads({first}), package_files("deploy", 2, 3))));
  EXPECT_EQ(stale.message, "expected_heads do not match current heads");
  ASSERT_TRUE(stale.details_json);
  EXPECT_NE(stale.details_json->find(moved["revision"].as_string()), std::string::npos);
  const std::string current = moved["revision"].as_string();
  EXPECT_EQ(refused(writer_->write(replace_call("deploy", "r4", heads({current, current}), package_files("deploy", 2, 3))))
                .message,
            "expected_heads do not match current heads");
}

TEST_F(WriterTest, DeletionLeavesATombstoneAndOnlyARestoreBringsThePackageBack) {
  const std::string first = create("notes", package_files("notes", 2, 1));
  Value deleted = ok(writer_->write(delete_call("notes", "d1", heads({first}))));
  const std::string tombstone = deleted["revision"].as_string();
  EXPECT_EQ(deleted["derivation"]["job_id"], Value(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_revisions WHERE kind='tombstone' AND manifest_digest IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_search_fts"), 0);
  EXPECT_EQ(ok(writer_->write(delete_call("notes", "d2", heads({tombstone}))))["no_op"], Value(true));

  struct Case {
    const char* what;
    records::WriteCall call;
    SkillErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"replace", replace_call("notes", "x1", heads({tombstone}), package_files("notes", 2, 2)),
       SkillErrorCode::PACKAGE_DELETED, "slot is deleted; full cannot resurrect it; use resolve restore"},
      {"create", create_call("notes", "x2", package_files("notes", 2, 2)), SkillErrorCode::IDENTITY_CONFLICT,
       "skill slot already exists in this scope; use full replacement with expected_heads"},
      {"missing", delete_call("absent", "x3", {}), SkillErrorCode::NOT_FOUND_OR_DENIED,
       "skill package does not exist"},
  };
  for (const auto& c : cases) {
    const std::string before = snapshot();
    SkillError e = refused(writer_->write(c.call));
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }

  records::WriteCall restore{
      records::mode::ResolveRestore{personal_scope(), "notes", heads({tombstone}), staged(package_files("notes", 2, 3))},
      "restore", "bring it back"};
  Value back = ok(writer_->write(restore));
  EXPECT_EQ(back["package_id"], deleted["package_id"]);
  EXPECT_NE(store::testing::query_text(*store_, "SELECT canonical_envelope FROM skill_events ORDER BY rowid DESC")
                .find("\"resolution\":\"restore\""),
            std::string::npos);
}

TEST_F(WriterTest, APurgedPackageKeepsItsSlotAllocated) {
  create("gone", package_files("gone", 1, 1));
  ASSERT_TRUE(store_->db().exec_script(
      "DELETE FROM skill_heads; DELETE FROM skill_revision_metadata; DELETE FROM skill_revisions; "
      "DELETE FROM skill_packages;"));
  EXPECT_EQ(refused(writer_->write(create_call("gone", "again", package_files("gone", 1, 2)))).message,
            "skill slot was previously allocated; a fresh root is not admissible");
}

TEST_F(WriterTest, ConflictedPackagesAcceptOnlyResolutions) {
  const std::string first = create("pair", package_files("pair", 1, 1));
  // A second head as a replicated revision from another device leaves it.
  ok(writer_->write(replace_call("pair", "p2", heads({first}), package_files("pair", 1, 2))));
  const std::string second = store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads");
  ASSERT_TRUE(store_->db().exec("INSERT INTO skill_heads SELECT package_id, ?1 FROM skill_packages", first));

  records::WriteCall patch{records::mode::FilePatch{personal_scope(), "pair", heads({first, second}),
                                                    {{"SKILL.md", "# pair", "# Pair"}}, {}, {}, false},
                           "fp", "edit"};
  EXPECT_EQ(refused(writer_->write(patch)).message, "package is conflicted; resolve all heads first");

  records::WriteCall merge{
      records::mode::ResolveMerge{personal_scope(), "pair", heads({second, first}), staged(package_files("pair", 1, 3))},
      "merge", "merge both"};
  Value merged = ok(writer_->write(merge));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_heads"), 1);
  auto record = std::get<std::optional<records::PackageRevision>>(
      store::SkillCatalog(store_->db()).revision(merged["revision"].as_string()));
  ASSERT_EQ(record->parents.size(), 2u);
  EXPECT_LT(record->parents[0].text, record->parents[1].text);
}

TEST_F(WriterTest, FilePatchEditsAddsAndRemovesFiles) {
  const std::string md = skill_md("tool", "Runs the tool", "Use the hammer.\n");
  const std::string first = create("tool", {{"SKILL.md", md}, {"a.txt", "alpha beta"}, {"old.txt", "x"}});
  records::WriteCall patch{
      records::mode::FilePatch{personal_scope(),
                               "tool",
                               heads({first}),
                               {{"a.txt", "alpha", "ALPHA"}, {"a.txt", "beta", "BETA"}, {"SKILL.md", "hammer", "saw"}},
                               {{"run.sh", records::base64_encode("#!/bin/sh\necho hi\n"), true},
                                {"a.txt", records::base64_encode("replaced"), false}},
                               {"old.txt"},
                               false},
      "patch-1", "edit files"};
  Value doc = ok(writer_->write(patch));
  EXPECT_EQ(doc["committed"], Value(true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_files f JOIN skill_revisions r ON r.manifest_digest=f.manifest_digest "
                  "JOIN skill_heads h ON h.revision_digest=r.digest"),
            3);
  EXPECT_EQ(count("SELECT executable FROM skill_files WHERE path='run.sh'"), 1);
  auto base = std::get<BaseFiles>(load_current_files(store_->db(), writer_->blobs(), personal_scope(), "tool"));
  for (const auto& f : base.files) {
    const std::string text(f.content.begin(), f.content.end());
    if (f.path == "a.txt") {
      EXPECT_EQ(text, "replaced");
    }
    if (f.path == "SKILL.md") {
      EXPECT_NE(text.find("Use the saw."), std::string::npos);
    }
  }
}

// Each refused patch gets its own code and leaves the store as it was.
TEST_F(WriterTest, PatchRefusals) {
  const std::string md = skill_md("guarded", "Checks things", "one two two\n", "allowed-tools: Read\n");
  const std::string first = create("guarded", {{"SKILL.md", md}, {"b.txt", "same same"}});
  int serial = 0;
  auto file_patch = [&](std::vector<records::ReplaceTextOp> edits, std::vector<records::PutFileOp> puts,
                        std::vector<std::string> removes, bool consent) {
    return records::WriteCall{records::mode::FilePatch{personal_scope(), "guarded", heads({first}), std::move(edits),
                                                       std::move(puts), std::move(removes), consent},
                              "fp-" + std::to_string(++serial), "patch"};
  };
  auto definition_patch = [&](std::vector<records::ReplaceTextOp> edits, std::string receipt) {
    return records::WriteCall{records::mode::DefinitionPatch{personal_scope(), "guarded", heads({first}),
                                                             std::move(edits), "arc", "prop", std::move(receipt)},
                              "dp-" + std::to_string(++serial), "learned"};
  };
  struct Case {
    const char* what;
    records::WriteCall call;
    SkillErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", file_patch({}, {}, {}, true), SkillErrorCode::INVALID_ARGUMENT, "operations must not be empty"},
      {"ambiguous text", file_patch({{"b.txt", "same", "other"}}, {}, {}, false), SkillErrorCode::REVISION_CONFLICT,
       "file_patch: replace_text on 'b.txt' matched 2 times; exactly one match is required"},
      {"absent text", file_patch({{"b.txt", "missing", "x"}}, {}, {}, false), SkillErrorCode::REVISION_CONFLICT,
       "file_patch: replace_text on 'b.txt' matched 0 times; exactly one match is required"},
      {"target added by the same patch",
       file_patch({{"new.txt", "a", "b"}}, {{"new.txt", records::base64_encode("a"), false}}, {}, false),
       SkillErrorCode::NOT_FOUND_OR_DENIED, "replace_text target 'new.txt' does not exist"},
      {"remove SKILL.md", file_patch({}, {}, {"SKILL.md"}, true), SkillErrorCode::INVALID_ARGUMENT,
       "SKILL.md cannot be removed"},
      {"bad base64", file_patch({}, {{"c.txt", "@@@", false}}, {}, false), SkillErrorCode::INVALID_ARGUMENT,
       "put_file base64 invalid: not standard padded base64"},
      {"reserved path", file_patch({}, {{".git/config", records::base64_encode("x"), false}}, {}, false),
       SkillErrorCode::PATH_INVALID, "reserved path '.git/config' rejected"},
      {"dot segment", file_patch({}, {{"docs/../x", records::base64_encode("x"), false}}, {}, false),
       SkillErrorCode::PATH_INVALID, ""},
      {"name change", file_patch({{"SKILL.md", "name: guarded", "name: renamed"}}, {}, {}, true),
       SkillErrorCode::INVALID_ARGUMENT, "file patch must not change the skill name; create a new identity instead"},
      {"policy edit without consent", file_patch({{"SKILL.md", "allowed-tools: Read", "allowed-tools: Bash"}}, {}, {},
                                                 false),
       SkillErrorCode::EXECUTION_DENIED,
       "this patch changes allowed-tools; explicit host policy-edit consent is required"},
      {"frontmatter edit without consent",
       file_patch({{"SKILL.md", "allowed-tools: Read\n", "allowed-tools: Read\nversion: 2\n"}}, {}, {}, false),
       SkillErrorCode::EXECUTION_DENIED,
       "this patch edits SKILL.md frontmatter; explicit host policy-edit consent is required"},
      {"missing base receipt", definition_patch({{"SKILL.md", "Checks things", "Checks more"}}, "rcpt-none"),
       SkillErrorCode::INVALID_ARGUMENT, "base_read_receipt_id matches no known read receipt"},
      {"definition patch of another file", definition_patch({{"b.txt", "same", "x"}}, "rcpt"),
       SkillErrorCode::INVALID_ARGUMENT, "definition patches may only edit SKILL.md"},
  };
  for (const auto& c : cases) {
    const std::string before = snapshot();
    SkillError e = refused(writer_->write(c.call));
    EXPECT_EQ(e.code, c.code) << c.what << ": " << e.to_json();
    if (!c.message.empty()) {
      EXPECT_EQ(e.message, c.message) << c.what;
    }
    EXPECT_EQ(snapshot(), before) << c.what;
  }

  // With consent the policy edit goes through; a description-only edit needs none.
  ok(writer_->write(file_patch({{"SKILL.md", "Checks things", "Checks all things"}}, {}, {}, false)));
}

TEST_F(WriterTest, DefinitionPatchNeedsACompleteReceiptOfThisDeviceOnTheBase) {
  const std::string first = create("learn", {{"SKILL.md", skill_md("learn", "Learns", "step one\n")}});
  const std::string package = store::testing::query_text(*store_, "SELECT package_id FROM skill_packages");
  auto receipt = [&](const std::string& id, const std::string& device, int complete, const std::string& revision) {
    ASSERT_TRUE(store_->db().exec(
        "INSERT INTO skill_read_receipts VALUES(?1,?2,?3,NULL,?4,?5,'uri',?6,'t')", id, kWriterUser, device, package,
        revision, complete));
  };
  receipt("other-device", "dev_other", 1, first);
  receipt("partial", kWriterDevice, 0, first);
  receipt("old", kWriterDevice, 1, Digest::from_raw("old").text());
  receipt("good", kWriterDevice, 1, first);
  ASSERT_TRUE(store_->db().exec(
      "INSERT INTO skill_loads (load_id, context_digest, package_id, uri, revision, manifest_digest, opened_at) "
      "VALUES('l1',?1,?2,?3,?4,'m','t'), ('l2','blake3:other',?2,?3,?4,'m','t')",
      caller_context_digest(writer_identity().local), package, SkillUri::root(personal_scope(), "learn"), first));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"other-device", "base read receipt belongs to another user or device"},
      {"partial", "base read receipt is not a complete-definition receipt"},
      {"old", "base read receipt does not bind this package revision"},
      {"receipt_l2", "base read receipt belongs to another context"},
      {"receipt_missing", "base_read_receipt_id matches no known read receipt"},
  };
  auto call = [&](const std::string& receipt_id, const std::string& key) {
    return records::WriteCall{records::mode::DefinitionPatch{personal_scope(), "learn", heads({first}),
                                                             {{"SKILL.md", "step one", "step two"}}, "a", "p",
                                                             receipt_id},
                              key, "learned"};
  };
  for (const auto& [id, message] : cases) EXPECT_EQ(refused(writer_->write(call(id, "k-" + id))).message, message);
  Value by_load = ok(writer_->write(call("receipt_l1", "k-load")));
  auto record = std::get<std::optional<records::PackageRevision>>(
      store::SkillCatalog(store_->db()).revision(by_load["revision"].as_string()));
  EXPECT_EQ(record->provenance.local_session_ref, std::optional<std::string>("a:p:receipt_l1"));
}

TEST_F(WriterTest, GuardsAndConsumerAwareRetirement) {
  const std::string a = create("alpha", package_files("alpha", 1, 1));
  const std::string b = create("beta", package_files("beta", 1, 1));
  const std::string alpha_uri = SkillUri::root(personal_scope(), "alpha");

  EXPECT_EQ(refused(writer_->write_guarded(delete_call("beta", "g0", heads({b})), {{alpha_uri, "blake3:XY"}})).code,
            SkillErrorCode::DIGEST_MISMATCH);
  SkillError moved = refused(writer_->write_guarded(delete_call("beta", "g1", heads({b})), {{alpha_uri, b}}));
  EXPECT_EQ(moved.message, "guarded skill package is missing, inactive, or has changed heads");
  EXPECT_EQ(refused(writer_->retire_guarded(replace_call("beta", "g2", heads({b}), package_files("beta", 1, 2)), {},
                                            "job-1"))
                .message,
            "consumer-aware retirement requires delete mode");

  ASSERT_TRUE(store_->db().exec(
      "INSERT INTO skill_loads (load_id, context_digest, package_id, uri, revision, manifest_digest, opened_at) "
      "SELECT 'l1','c',package_id,'u',?1,'m','t' FROM skill_packages WHERE slug='beta'",
      b));
  EXPECT_EQ(refused(writer_->retire_guarded(delete_call("beta", "g3", heads({b})), {{alpha_uri, a}}, "job-1")).message,
            "skill has an active consumer");
  ASSERT_TRUE(store_->db().exec("UPDATE skill_loads SET active=0, state='deactivated'"));
  EXPECT_EQ(ok(writer_->retire_guarded(delete_call("beta", "g3", heads({b})), {{alpha_uri, a}}, "job-1"))["committed"],
            Value(true));
  EXPECT_EQ(refused(writer_->retire_guarded(delete_call("never", "g4", {}), {}, "job-1")).message,
            "retirement source missing");
}

TEST_F(WriterTest, NamesAndScopesAreCheckedBeforeAnything) {
  EXPECT_EQ(refused(writer_->write(create_call(std::string(65, 'a'), "n1", package_files("x", 1, 1)))).message,
            "skill name must match [A-Za-z0-9_-]{1,64} exactly");
  auto foreign = create_call("x", "n2", package_files("x", 1, 1));
  std::get<records::mode::Create>(foreign.mode).scope =
      records::SkillScope{records::scope::Personal{records::UserId{"usr_00000000-0000-4000-8000-0000000000ff"}}};
  EXPECT_EQ(refused(writer_->write(foreign)).code, SkillErrorCode::AUTHORIZATION_REQUIRED);
  EXPECT_EQ(refused(writer_->write(create_call("x", "n3", {{"docs/SKILL.md", "x"}}))).message,
            "package must contain SKILL.md");
  EXPECT_EQ(snapshot(), "0/0/0/0/0");
}

TEST(ApplyReplacements, EditsAreFoundInTheOriginalTextAndMustNotOverlap) {
  using Ops = std::vector<records::ReplaceTextOp>;
  EXPECT_EQ(std::get<std::string>(apply_replacements("a b c", Ops{{"f", "c", "C"}, {"f", "a", "A"}}, "l")), "A b C");
  EXPECT_EQ(std::get<std::string>(apply_replacements("a b", Ops{{"f", "x", "x"}}, "l")), "a b");
  EXPECT_EQ(std::get<SkillError>(apply_replacements("abc", Ops{{"f", "ab", "1"}, {"f", "bc", "2"}}, "l")).message,
            "l: overlapping replace_text operations");
  EXPECT_EQ(std::get<SkillError>(apply_replacements("abc", Ops{{"f", "", "1"}}, "l")).message,
            "l: old_text must not be empty");
  EXPECT_EQ(std::get<SkillError>(apply_replacements("aaa", Ops{{"f", "aa", "b"}}, "l")).message,
            "l: replace_text on 'f' matched 2 times; exactly one match is required");
}

}  // namespace
}  // namespace brisel::skills
