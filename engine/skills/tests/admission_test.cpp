// Admission of shared skill events against a real store file, with events signed by real
// device keys and grants and snapshots signed by a real issuer key.
#include "engine/skills/tests/admission_fixture.hpp"

#include "engine/skills/skill_event_log.hpp"

namespace brisel::skills::testing {
namespace {

using Code = SkillErrorCode;

std::string search_text(store::BriselStore& s) {
  return store::testing::query_text(s, "SELECT revision || ' ' || text FROM skill_search_fts");
}

TEST_F(AdmissionTest, EmptyBatchCommitsAndReportsNothingAdmitted) {
  auto r = admit({});
  expect_report(r, 0);
  EXPECT_EQ(generation(), 0);
  EXPECT_EQ(skill_rows(), 0);
}

TEST_F(AdmissionTest, RootAndChildAreWrittenAndSurviveReopening) {
  auto root = build({}, author_);
  auto child = child_of(root, "# deploy v2\n", EventShape{.description = "Deploy the app, second take"});
  expect_report(admit(batch({&root, &child})), 2);

  store_.reset();
  store_.emplace(open_store());
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_packages WHERE scope_kind='team' AND scope_id='core' AND slug='deploy'"),
            1);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT origin_event_id FROM skill_slot_ledger"), root.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_revisions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_files"), 2);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads"), child.digest);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_heads"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_events WHERE apply_state='applied' AND error_json IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_revision_metadata"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_outbox WHERE kind='derivatives' AND state='queued'"), 2);
  EXPECT_EQ(search_text(*store_), child.digest + " deploy Deploy the app, second take");
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT uri FROM skill_search_fts"),
            "brisel://skills/team/core/deploy");
  EXPECT_EQ(generation(), 2);
  // The rows carry the event's observed time and the envelope as compact JSON text.
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT created_at FROM skill_packages"), iso_seconds(now_));
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT canonical_envelope FROM skill_events ORDER BY rowid LIMIT 1"),
            records::to_text(root.event.envelope));
  // The revision text is the plain serialisation of the revision.
  auto stored = store::SkillCatalog(store_->db()).revision(child.digest);
  ASSERT_TRUE(std::get<std::optional<records::PackageRevision>>(stored).has_value());
  EXPECT_EQ(*std::get<std::optional<records::PackageRevision>>(stored), child.event.revision);
}

TEST_F(AdmissionTest, ResentEventsAreSkippedButAnotherEnvelopeForTheIdIsRefused) {
  auto root = build({}, author_);
  auto child = child_of(root, "# v2\n");
  expect_report(admit(batch({&root, &child})), 2);
  const int64_t rows = skill_rows();

  expect_report(admit(batch({&root, &child})), 0);
  EXPECT_EQ(generation(), 2);
  EXPECT_EQ(skill_rows(), rows);

  // Signatures are deterministic, so signing again gives the same envelope; the other valid
  // signature of the same id, (r, n - s) with n the group order, gives another envelope.
  auto resigned = root;
  sign_envelope(resigned.event.envelope, author_);
  ASSERT_EQ(resigned.id, root.id);
  ASSERT_EQ(resigned.event.envelope, root.event.envelope);
  {
    auto raw = store::base64url_decode(resigned.event.envelope["signature"].as_string());
    ASSERT_TRUE(raw.ok());
    // The group orders of P-256 and P-384 (SEC 2), big-endian.
    const std::string order_hex =
        raw->size() == 64 ? "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"
                          : "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";
    const size_t n = raw->size() / 2;
    ASSERT_EQ(order_hex.size(), 2 * n);
    int borrow = 0;
    for (size_t k = n; k-- > 0;) {
      const int order_byte = std::stoi(order_hex.substr(2 * k, 2), nullptr, 16);
      int d = order_byte - (*raw)[n + k] - borrow;
      borrow = d < 0 ? 1 : 0;
      (*raw)[n + k] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
    }
    resigned.event.envelope.set("signature", store::base64url_encode(*raw));
  }
  ASSERT_NE(resigned.event.envelope, root.event.envelope);
  auto grandchild = child_of(child, "# v3\n");
  expect_error(admit(batch({&grandchild, &resigned})), Code::AUTHORIZATION_REQUIRED,
               "event id already bound to different envelope");
  EXPECT_EQ(skill_rows(), rows);

  // Any other change of a signed envelope changes its id, so the signature check meets it first.
  auto changed = root;
  changed.event.envelope.set("observed_at", iso_seconds(now_ - 1));
  expect_error(admit(batch({&changed})), Code::AUTHORIZATION_REQUIRED, "event digest mismatch");
}

TEST_F(AdmissionTest, ParentsMustBeAdmittedBeforeTheirChildren) {
  auto root = build({}, author_);
  auto child = child_of(root, "# v2\n");
  auto grandchild = child_of(child, "# v3\n");

  // A child ahead of its root finds no allocated slot before its parents are looked at.
  expect_error(admit(batch({&child, &root})), Code::IDENTITY_CONFLICT, "descendant does not match allocated package");
  EXPECT_EQ(skill_rows(), 0);

  expect_report(admit(batch({&root})), 1);
  expect_error(admit(batch({&grandchild, &child})), Code::BLOBS_PENDING,
               "parent event must be admitted before descendant");
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_events"), 1);
  expect_report(admit(batch({&child, &grandchild})), 2);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads"), grandchild.digest);
}

TEST_F(AdmissionTest, TombstoneMetadataMayBeNullButNotAnObject) {
  auto root = build({}, author_);
  expect_report(admit(batch({&root})), 1);
  auto tomb = child_of(root, "", EventShape{.kind = records::RevisionKind::tombstone});
  ASSERT_TRUE(tomb.event.envelope["metadata"].is_null());

  auto with_object = tomb;
  with_object.event.envelope.set("metadata", Value::object());
  sign_envelope(with_object.event.envelope, author_);
  expect_error(admit(batch({&with_object})), Code::AUTHORIZATION_REQUIRED, "tombstone metadata must be absent");

  expect_report(admit(batch({&tomb})), 1);
  // The only head is a tombstone: the skill has no search row left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_search_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_revision_metadata"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_revisions WHERE kind='tombstone' AND manifest_digest IS NULL"), 1);
}

TEST_F(AdmissionTest, SignedCardWithAMemberOutsideTheCardIsRefused) {
  auto root = build({}, author_);
  Value metadata = root.event.envelope["metadata"];
  metadata.set("author_email", "someone@example.com");
  root.event.envelope.set("metadata", metadata);
  sign_envelope(root.event.envelope, author_);
  expect_error(admit(batch({&root})), Code::AUTHORIZATION_REQUIRED, "signed L0 contains nonpublic fields");
}

TEST_F(AdmissionTest, RootNeedsAnExplicitEmptyParentsArray) {
  auto root = build({}, author_);
  ASSERT_EQ(root.event.envelope["parents"], Value::array());
  auto missing = root;
  Value::Object kept;
  for (const auto& m : root.event.envelope.as_object())
    if (m.first != "parents") kept.push_back(m);
  missing.event.envelope = Value(std::move(kept));
  sign_envelope(missing.event.envelope, author_);
  expect_error(admit(batch({&missing})), Code::AUTHORIZATION_REQUIRED, "remote event parents invalid");
  expect_report(admit(batch({&root})), 1);
}

TEST_F(AdmissionTest, FractionalSchemaVersionCannotEvenBeSigned) {
  // Canonical JSON refuses floats, so the event id of such an envelope cannot be
  // computed and the signature check refuses it before the binding check runs.
  auto root = build({}, author_);
  root.event.envelope.set("schema_version", Value(1.0));
  expect_error(admit(batch({&root})), Code::FORMAT_INVALID, "floats are not valid in canonical skill documents");
}

TEST_F(AdmissionTest, MergeParentsMustBeStoredInAscendingOrderAndConflictsHaveNoSearchRow) {
  auto root = build({}, author_);
  auto a = child_of(root, "# a\n");
  auto b = child_of(root, "# b\n");
  expect_report(admit(batch({&root, &a, &b})), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_heads"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_search_fts"), 0);

  const auto& low = a.digest < b.digest ? a : b;
  const auto& high = a.digest < b.digest ? b : a;
  EventShape unsorted{.parent_digests = {high.digest, low.digest},
                     .parent_events = {high.id, low.id},
                     .skill_md = "# merged\n",
                     .resolution = "merge"};
  auto bad = build(unsorted, author_);
  expect_error(admit(batch({&bad})), Code::AUTHORIZATION_REQUIRED,
               "declared event parents differ from immutable revision parents");

  EventShape sorted{.parent_digests = {low.digest, high.digest},
                   .parent_events = {high.id, low.id},
                   .skill_md = "# merged\n",
                   .description = "Merged deploy",
                   .resolution = "merge"};
  auto merge = build(sorted, author_);
  expect_report(admit(batch({&merge})), 1);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads"), merge.digest);
  EXPECT_EQ(search_text(*store_), merge.digest + " deploy Merged deploy");
}

TEST_F(AdmissionTest, ContentAfterADeletionNeedsASignedRestoreOrMerge) {
  auto root = build({}, author_);
  auto tomb = child_of(root, "", EventShape{.kind = records::RevisionKind::tombstone});
  expect_report(admit(batch({&root, &tomb})), 2);

  for (std::optional<std::string> resolution : {std::optional<std::string>(), std::optional<std::string>("revive")}) {
    auto revived = child_of(tomb, "# back\n", EventShape{.resolution = resolution});
    expect_error(admit(batch({&revived})), Code::AUTHORIZATION_REQUIRED,
                 "content descending from delete requires signed explicit restore or merge");
  }
  for (const char* resolution : {"restore", "merge"}) {
    auto revived = child_of(tomb, std::string("# back ") + resolution + "\n", EventShape{.resolution = resolution});
    expect_report(admit(batch({&revived})), 1);
  }
  // Two restores of one deletion leave two heads: a conflict with no search row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_heads"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_search_fts"), 0);
}

TEST_F(AdmissionTest, OlderRevisionArrivingLateDoesNotBecomeAHead) {
  // Heads that already descend from the new revision keep it out of the head list.
  auto root = build({}, author_);
  auto a = child_of(root, "# a\n");
  auto b = child_of(a, "# b\n");
  expect_report(admit(batch({&root, &a, &b})), 3);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT revision_digest FROM skill_heads"), b.digest);
  EXPECT_EQ(generation(), 3);
}

TEST_F(AdmissionTest, SlotsBelongToTheirFirstPackageForGood) {
  auto root = build({}, author_);
  expect_report(admit(batch({&root})), 1);
  auto rival = build(EventShape{.package_id = "pkg_" + base::Uuid::v4().str(), .skill_md = "# rival\n"}, author_);
  expect_error(admit(batch({&rival})), Code::IDENTITY_CONFLICT, "fresh root cannot replace an allocated slot");

  // A descendant naming another package for the allocated slot.
  auto stray = build(EventShape{.package_id = rival.event.revision.package_id,
                               .parent_digests = {root.digest},
                               .parent_events = {root.id},
                               .skill_md = "# stray\n"},
                     author_);
  expect_error(admit(batch({&stray})), Code::IDENTITY_CONFLICT, "descendant does not match allocated package");
}

TEST_F(AdmissionTest, ParentOfAnotherPackageIsRefused) {
  auto root = build({}, author_);
  auto other = build(EventShape{.package_id = "pkg_" + base::Uuid::v4().str(), .slug = "lint"}, author_);
  expect_report(admit(batch({&root, &other})), 2);
  auto cross =
      build(EventShape{.parent_digests = {other.digest}, .parent_events = {other.id}, .skill_md = "# x\n"}, author_);
  expect_error(admit(batch({&cross})), Code::AUTHORIZATION_REQUIRED, "parent belongs to another package");
}

TEST_F(AdmissionTest, RevisionStoredTwiceUnderAnotherEventIsADatabaseError) {
  auto root = build({}, author_);
  auto child = child_of(root, "# v2\n");
  expect_report(admit(batch({&root, &child})), 2);
  // The same revision observed a second later is another event with the same digest.
  auto again = child_of(root, "# v2\n", EventShape{.observed_at = now_ + 1});
  ASSERT_EQ(again.digest, child.digest);
  ASSERT_NE(again.id, child.id);
  auto r = admit(batch({&again}));
  ASSERT_TRUE(std::holds_alternative<SkillError>(r));
  EXPECT_EQ(std::get<SkillError>(r).code, Code::DB_ERROR);
  EXPECT_TRUE(std::get<SkillError>(r).message.starts_with("database error: ")) << std::get<SkillError>(r).message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_events"), 2);
}

TEST_F(AdmissionTest, RefusedBatchLeavesNothingInTheStoreFile) {
  auto root = build({}, author_);
  auto child = child_of(root, "# v2\n");
  auto bad = child_of(child, "# v3\n");
  bad.event.envelope.set("signature", root.event.envelope["signature"]);
  expect_error(admit(batch({&root, &child, &bad})), Code::AUTHORIZATION_REQUIRED, "event signature failed");

  store_.reset();
  store_.emplace(open_store());
  EXPECT_EQ(skill_rows(), 0);
  EXPECT_EQ(generation(), 0);
}

TEST_F(AdmissionTest, BusyStoreGivesWriteTxFailed) {
  auto other = base::sqlite::Database::open(db_path());
  ASSERT_TRUE(other.ok());
  auto held = other->begin();
  ASSERT_TRUE(held.ok());
  base::sqlite::OpenOptions quick;
  quick.busy_timeout = std::chrono::milliseconds(20);
  auto impatient = base::sqlite::Database::open(db_path(), quick);
  ASSERT_TRUE(impatient.ok());
  auto r = admit_remote_endorsed_at(*impatient, identity_, {}, {}, now_);
  ASSERT_TRUE(std::holds_alternative<SkillError>(r));
  EXPECT_EQ(std::get<SkillError>(r).code, Code::DB_ERROR);
  EXPECT_TRUE(std::get<SkillError>(r).message.starts_with("write tx failed: ")) << std::get<SkillError>(r).message;
}

TEST_F(AdmissionTest, RelatedLocalSkillsAreMarkedForSleep) {
  // A personal skill with one content head, reviewed together with the shared skill, is
  // queued for the sleep pass when the shared skill's heads change; a conflicted one is not.
  auto& db = store_->db();
  const std::string shared_uri = "brisel://skills/team/core/deploy";
  for (const char* slug : {"notes", "split"}) {
    const std::string pkg = std::string("pkg_") + slug;
    ASSERT_TRUE(db.exec("INSERT INTO skill_packages VALUES(?1,'personal',?2,?3,'t')", pkg, identity_.user_id, slug));
    const int heads = std::string(slug) == "notes" ? 1 : 2;
    for (int i = 0; i < heads; ++i) {
      const std::string digest = "blake3:" + std::string(63, slug[0]) + std::to_string(i);
      ASSERT_TRUE(db.exec("INSERT INTO skill_revisions VALUES(?1,?2,'{}','content',NULL,'t')", digest, pkg));
      ASSERT_TRUE(db.exec("INSERT INTO skill_heads VALUES(?1,?2)", pkg, digest));
    }
    ASSERT_TRUE(db.exec("INSERT INTO skill_sleep_reviewed VALUES(?1,?2,'r',?3,'r','related','{}',0)",
                        std::string("pair-") + slug, shared_uri,
                        "brisel://skills/personal/" + identity_.user_id + "/" + slug));
  }
  auto root = build({}, author_);
  expect_report(admit(batch({&root})), 1);
  EXPECT_EQ(store::testing::query_text(*store_, "SELECT package_id || ' ' || bucket FROM skill_sleep_dirty"),
            "pkg_notes personal:" + identity_.user_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_sleep_dirty"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_sleep_buckets"), 1);
}

TEST(RevisionAncestry, WalkAnswersAndRefusesMissingRevisions) {
  auto db = base::sqlite::Database::open_memory();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(store::run_migrations(*db));
  auto revision_json = [](std::vector<std::string> parents) {
    records::PackageRevision r;
    r.package_id = "pkg";
    r.scope_kind = "team";
    r.scope_id = "core";
    r.slug = "s";
    for (auto& p : parents) r.parents.push_back(records::Blake3Digest{p});
    r.kind = records::RevisionKind::tombstone;
    return records::encode_text(r);
  };
  const std::string a = "blake3:" + std::string(64, 'a'), b = "blake3:" + std::string(64, 'b'),
                    c = "blake3:" + std::string(64, 'c'), gone = "blake3:" + std::string(64, 'd');
  ASSERT_TRUE(db->exec("INSERT INTO skill_packages VALUES('pkg','team','core','s','t')"));
  // a <- b <- c, and b also names a parent that is not stored.
  ASSERT_TRUE(db->exec("INSERT INTO skill_revisions VALUES(?1,'pkg',?2,'tombstone',NULL,'t')", a, revision_json({})));
  ASSERT_TRUE(
      db->exec("INSERT INTO skill_revisions VALUES(?1,'pkg',?2,'tombstone',NULL,'t')", b, revision_json({a, gone})));
  ASSERT_TRUE(db->exec("INSERT INTO skill_revisions VALUES(?1,'pkg',?2,'tombstone',NULL,'t')", c, revision_json({b})));

  EXPECT_EQ(std::get<bool>(revision_is_ancestor(*db, c, c)), true);
  EXPECT_EQ(std::get<bool>(revision_is_ancestor(*db, b, c)), true);
  EXPECT_EQ(std::get<bool>(revision_is_ancestor(*db, c, a)), false);
  // The stack is taken from the top: the missing parent is met before a.
  auto missing = revision_is_ancestor(*db, a, c);
  ASSERT_TRUE(std::holds_alternative<SkillError>(missing));
  EXPECT_EQ(std::get<SkillError>(missing).code, SkillErrorCode::AUTHORIZATION_REQUIRED);
  EXPECT_EQ(std::get<SkillError>(missing).message, "ancestry revision missing");
  // Never stored at all.
  auto unknown = revision_is_ancestor(*db, a, gone);
  ASSERT_TRUE(std::holds_alternative<SkillError>(unknown));
  EXPECT_EQ(std::get<SkillError>(unknown).message, "ancestry revision missing");
}

}  // namespace
}  // namespace brisel::skills::testing
