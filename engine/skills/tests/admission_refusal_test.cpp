// One refusal for each check of admission: the event (or the store) is changed so that
// exactly that check fails, and the batch must leave the store as it was.
#include "engine/skills/tests/admission_fixture.hpp"

#include <functional>

namespace brisel::skills::testing {
namespace {

using Code = SkillErrorCode;

struct RefusalCase {
  const char* name;
  // Prepares the store and returns the batch to admit.
  std::function<std::vector<BuiltEvent>(AdmissionTest&)> batch;
  Code code;
  std::string message;
  int64_t clock_offset = 0;  // admission runs at the fixture's now plus this
};

std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

BuiltEvent root_with(AdmissionTest& t, const std::function<void(BuiltEvent&)>& change) {
  auto e = t.build({}, t.author_);
  change(e);
  return e;
}
// The default root changed, then signed again by its author.
BuiltEvent signed_root_with(AdmissionTest& t, const std::function<void(BuiltEvent&)>& change) {
  return root_with(t, [&](BuiltEvent& e) {
    change(e);
    t.sign_envelope(e.event.envelope, t.author_);
    e.id = e.event.envelope["event_id"].as_string();
  });
}
// A root whose revision was changed, with its digest and signature made again.
BuiltEvent revised_root_with(AdmissionTest& t, const std::function<void(records::PackageRevision&)>& change) {
  return root_with(t, [&](BuiltEvent& e) {
    change(e.event.revision);
    t.resign(e);
  });
}
// A root signed by the author with the given grant for team:core.
BuiltEvent root_with_grant(AdmissionTest& t, std::string grant) { return t.build({}, t.author_, std::move(grant)); }

const std::string kOtherUser = "usr_00000000-0000-4000-8000-0000000000ff";
const std::string kProject = "prj_00000000-0000-4000-8000-000000000001";

// Files given in reverse path order: the rebuilt manifest sorts them, the received one
// does not, so its digest differs from the revision's.
std::vector<BuiltEvent> manifest_out_of_order(AdmissionTest& t) {
  auto e = t.build({}, t.author_);
  auto m = AdmissionTest::manifest_of("# deploy\n");
  records::FileEntry extra = m.files.front();
  extra.path = "a.md";
  m.files.push_back(extra);
  m.total_bytes *= 2;
  e.event.revision.manifest_digest = records::Blake3Digest{std::get<Digest>(manifest_digest(m)).text()};
  std::reverse(m.files.begin(), m.files.end());
  e.event.manifest = m;
  t.resign(e);
  return {e};
}

const RefusalCase kCases[] = {
    {"EventIdNotAString",
     [](AdmissionTest& t) {
       return std::vector{root_with(t, [](BuiltEvent& e) { e.event.envelope.set("event_id", Value(7)); })};
     },
     Code::AUTHORIZATION_REQUIRED, "event_id must be a string"},
    {"UnknownScopeKind",
     [](AdmissionTest& t) { return std::vector{revised_root_with(t, [](auto& r) { r.scope_kind = "org"; })}; },
     Code::INVALID_ARGUMENT, "unknown scope kind 'org'"},
    {"PersonalScopeOfAnotherUser",
     [](AdmissionTest& t) {
       return std::vector{t.build(EventShape{.scope_kind = "personal", .scope_id = kOtherUser}, t.author_)};
     },
     Code::AUTHORIZATION_REQUIRED, "scope not authorized for this identity"},
    {"TeamWithoutALocalGrant",
     [](AdmissionTest& t) { return std::vector{t.build(EventShape{.scope_id = "other"}, t.author_)}; },
     Code::AUTHORIZATION_REQUIRED, "scope has no admitted grant"},
    {"BindingOfAnotherLocalUser",
     [](AdmissionTest& t) {
       EXPECT_TRUE(t.store_->db().exec("UPDATE skill_shared_binding SET local_user_id=?1", kOtherUser));
       return std::vector{t.build({}, t.author_)};
     },
     Code::AUTHORIZATION_REQUIRED, "context differs from explicitly linked local identity"},
    {"LocalGrantWithoutReplicate",
     [](AdmissionTest& t) {
       t.store_grant("team:core", t.local_, {"read"});
       return std::vector{t.build({}, t.author_)};
     },
     Code::AUTHORIZATION_REQUIRED, "exact scope/action absent from bound grant"},
    {"ProjectOfAnotherUser",
     [](AdmissionTest& t) {
       EXPECT_TRUE(
           t.store_->db().exec("INSERT INTO skill_projects (project_id, display_name, owner_kind, owner_id, "
                               "created_at) VALUES(?1,'p','user',?2,'t')",
                               kProject, kOtherUser));
       return std::vector{t.build(EventShape{.scope_kind = "project", .scope_id = kProject}, t.author_)};
     },
     Code::AUTHORIZATION_REQUIRED, "private project belongs to another user"},
    {"PrivateProvenance",
     [](AdmissionTest& t) { return std::vector{revised_root_with(t, [](auto& r) { r.change_reason = "tidy up"; })}; },
     Code::AUTHORIZATION_REQUIRED, "shared revision contains private provenance"},
    {"LearnedFromALocalSession",
     [](AdmissionTest& t) {
       return std::vector{revised_root_with(t, [](auto& r) {
         r.source = records::source::Learned{"session-1"};
         r.change_reason = "Learned skill update";
       })};
     },
     Code::AUTHORIZATION_REQUIRED, "shared revision contains private provenance"},
    {"ContentWithoutCard",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("metadata", Value()); })};
     },
     Code::FORMAT_INVALID, "L0 metadata card invalid"},
    {"NoStoredAuthority",
     [](AdmissionTest& t) {
       // The local grant of a project owned by this user needs no authority; the event does.
       EXPECT_TRUE(
           t.store_->db().exec("INSERT INTO skill_projects (project_id, display_name, owner_kind, owner_id, "
                               "created_at) VALUES(?1,'p','user',?2,'t')",
                               kProject, t.identity_.user_id));
       EXPECT_TRUE(t.store_->db().exec("DELETE FROM skill_shared_authority"));
       return std::vector{t.build(EventShape{.scope_kind = "project", .scope_id = kProject}, t.author_)};
     },
     Code::AUTH_STALE, "refresh shared authority first"},
    {"AuthorKeyMissing",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("author_key", Value()); })};
     },
     Code::AUTHORIZATION_REQUIRED, "event author key invalid"},
    {"SchemeOfAnotherCurve",
     [](AdmissionTest& t) {
       return std::vector{
           signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("signature_scheme", "ES256"); })};
     },
     Code::AUTHORIZATION_REQUIRED, "remote event requires an enrolled ES256 or ES384 authority matching its key"},
    {"EventIdOfAnotherEnvelope",
     [](AdmissionTest& t) {
       return std::vector{
           root_with(t, [](BuiltEvent& e) { e.event.envelope.set("event_id", "blake3:" + std::string(64, '0')); })};
     },
     Code::AUTHORIZATION_REQUIRED, "event digest mismatch"},
    {"ObservedAtNotATime",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("observed_at", "yesterday"); })};
     },
     Code::AUTHORIZATION_REQUIRED, "invalid event time"},
    {"ObservedAtNotAString",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("observed_at", Value(12)); })};
     },
     Code::AUTHORIZATION_REQUIRED, "invalid event time"},
    {"DatedTooFarAhead",
     [](AdmissionTest& t) { return std::vector{t.build(EventShape{.observed_at = t.now_ + 301}, t.author_)}; },
     Code::AUTHORIZATION_REQUIRED, "event time is in the future"},
    {"DeviceIdOfAnotherKey",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(
           t, [&](BuiltEvent& e) { e.event.envelope.set("author_device_id", t.local_.thumbprint()); })};
     },
     Code::AUTHORIZATION_REQUIRED, "writer key differs from admitted device"},
    {"SignatureNotBase64url",
     [](AdmissionTest& t) {
       return std::vector{root_with(t, [](BuiltEvent& e) { e.event.envelope.set("signature", "not base64!"); })};
     },
     Code::AUTHORIZATION_REQUIRED, "event signature encoding invalid"},
    {"SignatureByAnotherKey",
     [](AdmissionTest& t) {
       return std::vector{root_with(t, [&](BuiltEvent& e) {
         const std::string id = e.id;
         auto sig = t.local_.key.sign_b64(std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
         e.event.envelope.set("signature", *sig);
       })};
     },
     Code::AUTHORIZATION_REQUIRED, "event signature failed"},
    {"GrantOfAnotherDevice",
     [](AdmissionTest& t) {
       return std::vector{root_with_grant(t, t.grant_token(t.local_, "team:core", {"read", "replicate", "write"}))};
     },
     Code::AUTHORIZATION_REQUIRED, "grant belongs to another device"},
    {"GrantExpiredAtTheEventTime",
     [](AdmissionTest& t) {
       return std::vector{
           root_with_grant(t, t.grant_token(t.author_, "team:core", {"read", "replicate", "write"}, t.now_ - 2000))};
     },
     Code::AUTH_STALE, "JWT times are invalid or stale"},
    {"GrantForAnotherScope",
     [](AdmissionTest& t) {
       return std::vector{root_with_grant(t, t.grant_token(t.author_, "team:other", {"read", "replicate", "write"}))};
     },
     Code::AUTHORIZATION_REQUIRED, "event author, scope or grant binding mismatch"},
    {"AuthorUserOfAnotherSubject",
     [](AdmissionTest& t) {
       return std::vector{
           signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("author_user_id", kOtherUser); })};
     },
     Code::AUTHORIZATION_REQUIRED, "event author, scope or grant binding mismatch"},
    {"GrantIdOfAnotherGrant",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("grant_id", "grant-x"); })};
     },
     Code::AUTHORIZATION_REQUIRED, "event author, scope or grant binding mismatch"},
    {"GrantWithoutReplicate",
     [](AdmissionTest& t) {
       return std::vector{root_with_grant(t, t.grant_token(t.author_, "team:core", {"read", "write"}))};
     },
     Code::AUTHORIZATION_REQUIRED, "peer lacks exact scoped read/replicate grant"},
    {"EnvelopeNamesAnotherRevision",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(
           t, [](BuiltEvent& e) { e.event.envelope.set("revision_digest", "blake3:" + std::string(64, '1')); })};
     },
     Code::AUTHORIZATION_REQUIRED, "remote revision/envelope binding mismatch"},
    {"EnvelopeNamesAnotherPackage",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("package_id", "pkg_other"); })};
     },
     Code::AUTHORIZATION_REQUIRED, "remote revision/envelope binding mismatch"},
    {"EnvelopeNamesAnotherSlug",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("slug", "lint"); })};
     },
     Code::AUTHORIZATION_REQUIRED, "remote revision/envelope binding mismatch"},
    {"EnvelopeSchemaVersionTwo",
     [](AdmissionTest& t) {
       return std::vector{signed_root_with(t, [](BuiltEvent& e) { e.event.envelope.set("schema_version", Value(2)); })};
     },
     Code::AUTHORIZATION_REQUIRED, "remote revision/envelope binding mismatch"},
    {"RevisionSchemaVersionTwo",
     [](AdmissionTest& t) { return std::vector{revised_root_with(t, [](auto& r) { r.schema_version = 2; })}; },
     Code::AUTHORIZATION_REQUIRED, "remote revision/envelope binding mismatch"},
    {"TombstoneWithAnInvalidSlug",
     [](AdmissionTest& t) {
       return std::vector{t.build(EventShape{.slug = "bad.slug", .kind = records::RevisionKind::tombstone}, t.author_)};
     },
     Code::INVALID_ARGUMENT, "skill name must match [A-Za-z0-9_-]{1,64} exactly"},
    {"ContentWithoutManifest",
     [](AdmissionTest& t) { return std::vector{root_with(t, [](BuiltEvent& e) { e.event.manifest.reset(); })}; },
     Code::AUTHORIZATION_REQUIRED, "remote content/tombstone shape invalid"},
    {"TombstoneWithManifest",
     [](AdmissionTest& t) {
       auto e = t.build(EventShape{.kind = records::RevisionKind::tombstone}, t.author_);
       e.event.manifest = AdmissionTest::manifest_of("# x\n");
       return std::vector{e};
     },
     Code::AUTHORIZATION_REQUIRED, "remote content/tombstone shape invalid"},
    {"ManifestOfOtherBytes",
     [](AdmissionTest& t) {
       return std::vector{
           root_with(t, [](BuiltEvent& e) { e.event.manifest = AdmissionTest::manifest_of("# other\n"); })};
     },
     Code::DIGEST_MISMATCH, "remote manifest mismatch"},
    {"ManifestReceivedOutOfOrder", [](AdmissionTest& t) { return manifest_out_of_order(t); }, Code::DIGEST_MISMATCH,
     "remote manifest mismatch"},
    {"ManifestPathLeavesThePackage",
     [](AdmissionTest& t) {
       return std::vector{root_with(t, [&](BuiltEvent& e) {
         auto m = AdmissionTest::manifest_of("# deploy\n");
         records::FileEntry escape = m.files.front();
         escape.path = "../escape.sh";
         m.files.push_back(escape);
         m.total_bytes *= 2;
         e.event.manifest = m;
         e.event.revision.manifest_digest = records::Blake3Digest{std::get<Digest>(manifest_digest(m)).text()};
         t.resign(e);
       })};
     },
     Code::PATH_INVALID, ""},
    {"AuthorWithoutWrite",
     [](AdmissionTest& t) {
       return std::vector{root_with_grant(t, t.grant_token(t.author_, "team:core", {"read", "replicate"}))};
     },
     Code::AUTHORIZATION_REQUIRED, "event author lacks scoped write grant"},
    {"AuthorityExpiredNow",
     [](AdmissionTest& t) {
       EXPECT_TRUE(
           t.store_->db().exec("INSERT INTO skill_projects (project_id, display_name, owner_kind, owner_id, "
                               "created_at) VALUES(?1,'p','user',?2,'t')",
                               kProject, t.identity_.user_id));
       return std::vector{t.build(EventShape{.scope_kind = "project", .scope_id = kProject}, t.author_)};
     },
     Code::AUTH_STALE, "shared authority expired", 1000},
    {"ParentsNotStrings",
     [](AdmissionTest& t) {
       auto root = t.build({}, t.author_);
       auto child = t.child_of(root, "# v2\n");
       Value parents = Value::array();
       parents.as_array().emplace_back(Value(1));
       child.event.envelope.set("parents", parents);
       t.sign_envelope(child.event.envelope, t.author_);
       return std::vector{root, child};
     },
     Code::AUTHORIZATION_REQUIRED, "remote event parents invalid"},
    {"ParentCountDiffers",
     [](AdmissionTest& t) {
       auto root = t.build({}, t.author_);
       auto child = t.build(
           EventShape{.parent_digests = {root.digest}, .parent_events = {root.id, root.id}, .skill_md = "# v2\n"},
           t.author_);
       return std::vector{root, child};
     },
     Code::AUTHORIZATION_REQUIRED, "event/revision parent count mismatch"},
    {"ParentEventOfAnotherRevision",
     [](AdmissionTest& t) {
       auto root = t.build({}, t.author_);
       auto a = t.child_of(root, "# a\n");
       auto b =
           t.build(EventShape{.parent_digests = {a.digest}, .parent_events = {root.id}, .skill_md = "# b\n"}, t.author_);
       return std::vector{root, a, b};
     },
     Code::AUTHORIZATION_REQUIRED, "declared event parents differ from immutable revision parents"},
};

class AdmissionRefusal : public AdmissionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AdmissionRefusal, RefusesAtItsCheckAndWritesNothing) {
  const auto& c = GetParam();
  auto built = c.batch(*this);
  std::vector<RemoteSkillEvent> events;
  for (const auto& b : built) events.push_back(b.event);
  auto r = admit(events, {}, now_ + c.clock_offset);
  ASSERT_TRUE(std::holds_alternative<SkillError>(r)) << records::to_text(std::get<Value>(r));
  const auto& e = std::get<SkillError>(r);
  EXPECT_EQ(store::skill_error_code_name(e.code), store::skill_error_code_name(c.code)) << e.message;
  if (!c.message.empty()) {
    EXPECT_EQ(e.message, c.message);
  }
  EXPECT_EQ(skill_rows(), 0);
  EXPECT_EQ(generation(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachCheck, AdmissionRefusal, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, EventDatedAtTheFutureLimitIsAdmitted) {
  auto e = build(EventShape{.observed_at = now_ + 300}, author_);
  expect_report(admit(batch({&e})), 1);
}

}  // namespace
}  // namespace brisel::skills::testing
