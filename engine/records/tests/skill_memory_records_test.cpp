// Skill and memory records: digests and identifiers, tagged sources and scopes, the
// revision digest value, write requests, cards, the cursor token, mutations, batch
// operations, consolidation, calibration, replication requests, grounding, policies.
#include "engine/records/memory_records.hpp"
#include "engine/records/skill_records.hpp"

#include "engine/records/tests/test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brisel::records {
namespace {

using testing::through_text;
using testing::through_value;
using testing::value_text;

const std::string kDigest = "blake3:" + std::string(64, 'a');
const std::string kDigest2 = "blake3:" + std::string(64, 'b');

std::string revision(const std::string& parents, const std::string& extra = "") {
  return R"({"schema_version":1,"package_id":"p","scope_kind":"team","scope_id":"t","slug":"s","parents":)" + parents +
         R"(,"kind":"content","source":{"kind":"local","locator":"shared"},"provenance":{},"authored_by":{"user_id":"u","device_id":"d"},"change_reason":"Shared skill update")" +
         extra + "}";
}

TEST(SkillRecords, RevisionsDigestsAndSources) {
  std::string one = revision("[\"" + kDigest + "\"]");
  EXPECT_EQ(through_text<PackageRevision>(one), one);
  EXPECT_EQ(through_text<PackageRevision>(revision("[]", R"(,"manifest_digest":null)")), revision("[]"));
  EXPECT_EQ(through_value<PackageRevision>(revision("[\"blake3:" + std::string(64, 'A') + "\"]")),
            "DIGEST_MISMATCH: digest hex must be lowercase");
  EXPECT_EQ(through_value<PackageRevision>(revision("[\"blake3:" + std::string(63, 'a') + "\"]")),
            "DIGEST_MISMATCH: digest must be 64 lowercase hex characters after blake3:");
  EXPECT_EQ(through_value<PackageRevision>(revision("[\"sha256:" + std::string(64, 'a') + "\"]")),
            "DIGEST_MISMATCH: digest must start with blake3:");
  EXPECT_NE(through_text<PackageRevision>(revision("[\"blake3:x\"]")).find("DIGEST_MISMATCH: digest must be 64 lowercase hex characters after blake3: at line 1 column"),
            std::string::npos);
  EXPECT_EQ(value_text<PackageRevision>(one).substr(0, 40), R"({"authored_by":{"device_id":"d","user_id)");

  const struct { const char* in; const char* want; } kSources[] = {
      {R"({"kind":"learned"})", R"({"kind":"learned","local_session_ref":null})"},
      {R"({"locator":"l","source_revision":"anything","kind":"git","x":1})", R"({"kind":"git","locator":"l","source_revision":"anything"})"},
      {R"(["git","l","r"])", R"({"kind":"git","locator":"l","source_revision":"r"})"},
      {R"(["git","l"])", "invalid length 1, expected struct variant RevisionSource::Git with 2 elements"},
      {R"({"kind":"publication","source_package_id":"p","source_revision":"r"})", "DIGEST_MISMATCH: digest must start with blake3:"},
      {R"({"kind":"svn"})", "unknown variant `svn`, expected one of `local`, `git`, `bundle`, `learned`, `publication`, `migration`"},
      {R"({"locator":"l"})", "missing field `kind`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum RevisionSource"},
  };
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(through_value<RevisionSource>(c.in), c.want);
  }
  // The digest value sorts and de-duplicates parents and nulls a tombstone's manifest.
  auto a = decode_text<PackageRevision>(revision("[\"" + kDigest2 + "\",\"" + kDigest + "\",\"" + kDigest2 + "\"]"));
  auto b = decode_text<PackageRevision>(revision("[\"" + kDigest + "\",\"" + kDigest2 + "\"]"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(revision_digest_value(*a), revision_digest_value(*b));
  EXPECT_NE(encode_text(*a), encode_text(*b));
  a->kind = RevisionKind::tombstone;
  EXPECT_TRUE(revision_digest_value(*a).find("manifest_digest")->is_null());
  EXPECT_EQ(encode_text(*a).find("manifest_digest"), std::string::npos);
}

TEST(SkillRecords, ScopesManifestsEventsCursor) {
  const struct { const char* in; const char* want; } kScopes[] = {
      {R"({"kind":"team","team_id":"core-2"})", R"({"kind":"team","team_id":"core-2"})"},
      {R"({"kind":"team","team_id":"Core"})", "INVALID_ARGUMENT: invalid team identifier"},
      {R"({"kind":"team","team_id":"c"})", "INVALID_ARGUMENT: invalid team identifier"},
      {R"({"kind":"personal","user_id":"usr_67e55044-10b1-426f-9247-bb680e5fe0c8"})", R"({"kind":"personal","user_id":"usr_67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
      {R"({"kind":"personal","user_id":"usr_67E55044-10b1-426f-9247-bb680e5fe0c8"})", "INVALID_ARGUMENT: invalid user identifier"},
      {R"({"kind":"project","project_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", "INVALID_ARGUMENT: invalid project identifier"},
      {R"({"kind":"org"})", "unknown variant `org`, expected one of `personal`, `team`, `project`"},
  };
  for (const auto& c : kScopes) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(through_value<SkillScope>(c.in), c.want);
  }
  EXPECT_EQ(check_team_id(std::string(65, 'a')), "INVALID_ARGUMENT: invalid team identifier");
  EXPECT_TRUE(check_team_id(std::string(64, 'a')).empty());

  std::string entry = R"({"path":"SKILL.md","digest":")" + kDigest + R"(","bytes":3,"executable":false,"media_type":"text/markdown"})";
  EXPECT_EQ(through_value<FileManifest>(R"({"schema_version":1,"files":[)" + entry + R"(],"total_bytes":3,"x":0})"),
            R"({"schema_version":1,"files":[)" + entry + R"(],"total_bytes":3})");
  EXPECT_EQ(through_value<FileEntry>(R"({"path":"a","digest":")" + kDigest + R"(","bytes":1,"media_type":"m"})"), "missing field `executable`");
  EXPECT_EQ(through_value<FileEntry>(R"({"bytes":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(through_value<FileManifest>("[1,[],3,4]"), "invalid length 4, expected fewer elements in array");

  std::string event = R"({"envelope":null,"revision":)" + revision("[]") + "}";
  EXPECT_EQ(through_value<Event>(event), R"({"envelope":null,"revision":)" + revision("[]") + R"(,"manifest":null})");
  EXPECT_EQ(through_value<Event>(R"({"revision":1})"), "invalid type: integer `1`, expected struct PackageRevision");

  Cursor cursor{kDigest, Usize{20}};
  std::string token = encode_cursor_token(cursor);
  EXPECT_EQ(encode_text(cursor).size(), 101u);
  EXPECT_EQ(token.size(), 135u);
  EXPECT_EQ(decode_cursor_token(token), cursor);
  EXPECT_FALSE(decode_cursor_token(token + "="));
  EXPECT_FALSE(decode_cursor_token(base64url_encode(R"({"fingerprint":"f","offset":1,"x":2})")));
  EXPECT_FALSE(decode_cursor_token(base64url_encode(R"({"fingerprint":"f","offset":-1})")));
  EXPECT_EQ(decode_cursor_token(base64url_encode(R"(["f",2])"))->offset.value, 2u);
  EXPECT_EQ(through_text<Cursor>(R"({"fingerprint":"f","offset":1,"x":2})"), "unknown field `x`, expected `fingerprint` or `offset` at line 1 column 33");
}

TEST(SkillRecords, WriteRequestsAndCards) {
  WriteCall call;
  mode::FilePatch patch;
  patch.scope = scope::Team{TeamId{"core"}};
  patch.slug = "s";
  call.mode = patch;
  call.idempotency_key = "k";
  call.change_reason = "r";
  EXPECT_EQ(to_text(encode_value(call)),
            R"({"change_reason":"r","idempotency_key":"k","mode":{"FilePatch":{"expected_heads":[],"policy_edit_consent":false,"put_file":[],"remove_file":[],"replace_text":[],"scope":{"kind":"team","team_id":"core"},"slug":"s"}}})");
  mode::Create create;
  create.scope = scope::Team{TeamId{"core"}};
  create.source.files.push_back(StagedFile{"a.sh", {1, 2, 255}, true});
  create.source.source = source::Local{"shared"};
  create.source.snapshot_digest.text = kDigest;
  call.mode = create;
  std::string text = to_text(encode_value(call));
  EXPECT_NE(text.find(R"({"Create":{"scope":{"kind":"team","team_id":"core"},"slug":"","source":{"files":[["a.sh",[1,2,255],true]])"), std::string::npos) << text;
  EXPECT_EQ(text.find("expected_heads"), std::string::npos);

  SkillMetadata card;
  card.name = "n";
  card.helpers = {{"zeta", {"z"}}, {"alpha", {}}};
  std::string written = encode_text(card);
  EXPECT_NE(written.find(R"("allowed_tools":{"presence":"absent","entries":[]})"), std::string::npos);
  EXPECT_NE(written.find(R"("helpers":{"alpha":[],"zeta":["z"]})"), std::string::npos);
  EXPECT_EQ(written.find("maintainer"), std::string::npos);
  card.maintainer = MaintainerMetadata{};
  EXPECT_NE(encode_text(card).find(R"("maintainer":{})"), std::string::npos);
  EXPECT_EQ(through_value<MaintainerMetadata>(R"(["u","r"])"), R"({"user_id":"u","repository":"r"})");
  EXPECT_EQ(through_value<MaintainerMetadata>("[]"), "{}");
  EXPECT_EQ(through_value<MaintainerMetadata>(R"({"email":"x"})"),
            "unknown field `email`, expected one of `user_id`, `repository`, `source_path`, `session_slug`");
}

TEST(MemoryRecords, MutationsAndBatchOperations) {
  const char* m = R"({"replication_version":1,"entity":"e","content":"x","tags":[]})";
  EXPECT_EQ(through_text<Mutation>(m), m);
  EXPECT_EQ(through_text<Mutation>(R"({"replication_version":1,"entity":"e","content":null,"tags":["a"],"frontmatter":"F","title":"T"})"),
            R"({"replication_version":1,"entity":"e","content":null,"tags":["a"],"title":"T","frontmatter":"F"})");
  EXPECT_EQ(through_value<Mutation>(R"({"replication_version":256})"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(through_value<Mutation>(R"({"replication_version":1,"entity":"e"})"), "missing field `tags`");
  EXPECT_EQ(through_value<Mutation>(R"({"action":1})"),
            "unknown field `action`, expected one of `replication_version`, `entity`, `content`, `tags`, `title`, `frontmatter`");
  EXPECT_EQ(through_value<Mutation>("[1]"), "invalid length 1, expected struct Mutation with 6 elements");
  EXPECT_EQ(through_value<Mutation>(R"([1,"e",null,[]])"), R"({"replication_version":1,"entity":"e","content":null,"tags":[]})");
  EXPECT_EQ(through_value<Mutation>(R"([1,"e",[]])"), "invalid type: sequence, expected a string");

  using Ops = std::vector<MemoryOperation>;
  EXPECT_TRUE(decode_text<Ops>(R"([{"op":"remove","uri":"brisel://user/u","id":7},["remove","brisel://user/u",7],{"op":"replace","target":"t","id":-1,"content":"c"}])"));
  const struct { const char* in; const char* want; } kBad[] = {
      {R"([{"op":"remove","uri":"u","id":7,"content":"x"}])", "unknown field `content`, expected one of `target`, `uri`, `id`"},
      {R"([{"op":"remove","uri":"u","target":"t","id":7}])", "duplicate field `target`"},
      {R"([{"op":"delete"}])", "unknown variant `delete`, expected `replace` or `remove`"},
      {R"([{"op":"replace","uri":"u","id":7}])", "missing field `content`"},
      {R"([["remove","u"]])", "invalid length 1, expected struct variant MemoryOperation::Remove with 2 elements"},
      {R"([["remove","u",7,8]])", "invalid length 3, expected 2 elements in sequence"},
      {"[[]]", "missing field `op`"},
      {R"([{"op":"remove","target":"u","id":9223372036854775808}])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"op":"remove","target":"u","id":"7"}])", R"(invalid type: string "7", expected i64)"},
      {"[null]", "invalid type: null, expected internally tagged enum MemoryOperation"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.in);
    auto r = decode_text<Ops>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, std::string(c.want).size()), c.want);
    EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos);
  }
}

TEST(MemoryRecords, ConsolidationAndCalibration) {
  EXPECT_EQ(through_text<Operation>(R"({"op":"keep","ids":[3],"contents":[],"by":[]})"), R"({"op":"keep","ids":[3]})");
  EXPECT_EQ(through_text<Operation>(R"(["keep",[3]])"), R"({"op":"keep","ids":[3]})");
  EXPECT_EQ(through_value<Operation>(R"(["keep"])"), "invalid length 1, expected struct Operation with 6 elements");
  EXPECT_EQ(through_value<Operation>(R"({"note":1})"), "unknown field `note`, expected one of `op`, `ids`, `content`, `contents`, `reason`, `by`");
  EXPECT_EQ(through_value<Operation>(R"({"ids":["3"]})"), R"(invalid type: string "3", expected i64)");
  EXPECT_EQ(through_text<Operation>(R"({"op":"delete","ids":[4],"reason":"duplicate","by":[3]})"), R"({"op":"delete","ids":[4],"reason":"duplicate","by":[3]})");
  auto plan = decode_text<Plan>(R"({"kind":"global","name":"g","originals":[[5,"text",1700000000],{"id":6,"content":"c","updated_at":1,"tags":[]}],"operations":[],"x":1})");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->originals[0].topic);

  const char* report = R"({"space_id":"s","sampled_pairs":10,"classified_pairs":8,"tier_used":"none","recommended_cosine_floor":0.74,"bands":[{"min_cos":1,"max_cos":0.9,"total":1,"actionable":0,"duplicates":0,"supersedes":0,"partial_overlaps":0}],"calibrated_at":5})";
  auto r = decode_text<CalibrationReport>(report);
  ASSERT_TRUE(r) << r.error().message;
  std::string pretty = encode_pretty(*r);
  EXPECT_NE(pretty.find("\"recommended_cosine_floor\": 0.74,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"min_cos\": 1.0,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"max_cos\": 0.9,\n"), std::string::npos) << pretty;
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(through_value<CalibrationReport>(R"({"space_id":"s","sampled_pairs":1,"classified_pairs":1,"tier_used":"t","recommended_cosine_floor":1,"bands":[]})"),
            "missing field `calibrated_at`");
  EXPECT_EQ(through_value<BandSummary>(R"({"total":-1})"), "invalid value: integer `-1`, expected usize");
  CalibrationReport empty;
  EXPECT_NE(encode_pretty(empty).find("\"bands\": [],"), std::string::npos);
}

TEST(MemoryRecords, ReplicationGroundingPolicyRecall) {
  const char* scope = R"({"kind":"team","team_id":"core"})";
  EXPECT_EQ(value_text<Request>(std::string(R"({"op":"memory_sync","since_cursor":5,"scope":)") + scope + "}"),
            std::string(R"({"op":"memory_sync","scope":)") + scope + R"(,"since_cursor":5})");
  EXPECT_EQ(through_value<Request>(std::string(R"({"op":"memory_sync","since_cursor":5,"limit":1,"scope":)") + scope + "}"),
            "unknown field `limit`, expected `scope` or `since_cursor`");
  EXPECT_EQ(through_value<Request>(std::string(R"({"op":"frontier","x":1,"scope":)") + scope + "}"), "unknown field `x`, expected `scope`");
  EXPECT_EQ(through_value<Request>(std::string(R"(["file",)") + scope + R"(,"p","r","path","d",-1])"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(through_value<Request>(R"(["event"])"), "invalid length 0, expected struct variant Request::Event with 2 elements");
  EXPECT_EQ(through_value<Request>(R"({"op":"pull"})"),
            "unknown variant `pull`, expected one of `memory_sync`, `memory_push`, `frontier`, `event`, `events`, `file`");

  EXPECT_EQ(through_value<MemoryBatch>(R"({"events":[],"next_cursor":0,"floor":0,"has_more":1})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(through_value<MemoryBatch>(R"({"cursor":1})"), "unknown field `cursor`, expected one of `events`, `next_cursor`, `floor`, `has_more`");
  EXPECT_EQ(value_text<MemoryBatch>(R"({"events":[],"next_cursor":3,"floor":1,"has_more":false})"), R"({"events":[],"floor":1,"has_more":false,"next_cursor":3})");

  EXPECT_EQ(through_value<GroundingRequest>("{}"), R"({"cwd":null,"repo":null,"user":null,"task":null,"budget_chars":4000,"local_only":false})");
  EXPECT_EQ(through_value<GroundingRequest>(R"([null,"r"])"), R"({"cwd":null,"repo":"r","user":null,"task":null,"budget_chars":4000,"local_only":false})");
  EXPECT_EQ(through_value<GroundingRequest>(R"({"budget_chars":null})"), "invalid type: null, expected u64");
  EXPECT_EQ(through_value<GroundingRequest>("[null,null,null,null,1,false,1]"), "invalid length 7, expected fewer elements in array");
  GroundingResponse response;
  EXPECT_EQ(encode_text(response).substr(0, 12), R"({"text":null)");

  std::string policy = std::string(R"({"id":"p","owner_user_id":"u","scope_grant_reference":"g","source_scopes":[)") + scope +
                       R"(],"target_scope":)" + scope +
                       R"(,"allowed_slugs":["s"],"mode":"explicit","expires_at":9,"include_provenance":false,"allow_private_source":false,"policy_revision":18446744073709551615})";
  EXPECT_EQ(through_text<Policy>(policy), policy);
  EXPECT_EQ(through_value<Policy>(R"({"policy_revision":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(through_value<Policy>(R"({"scope":"x"})"),
            "unknown field `scope`, expected one of `id`, `owner_user_id`, `scope_grant_reference`, `source_scopes`, `target_scope`, `allowed_slugs`, `mode`, `expires_at`, `include_provenance`, `allow_private_source`, `policy_revision`");

  RecallResult team(recall::Team{"general", {TeamMessage{1, "team:a", "general", "ann", "hi", 2}}});
  EXPECT_EQ(encode_pretty(team).substr(0, 48), "{\n  \"entity\": \"team\",\n  \"channel\": \"general\",\n  ");
  RecallResult empty_user(recall::User{"u", {}});
  EXPECT_EQ(encode_pretty(empty_user), "{\n  \"entity\": \"user\",\n  \"id\": \"u\",\n  \"memories\": []\n}");
  EXPECT_EQ(encode_text(SearchHit{std::nullopt, "brisel://memory/t", "t", "s", 1}), R"({"uri":"brisel://memory/t","title":"t","snippet":"s","timestamp":1})");
}

TEST(MemoryRecords, MaintenanceReportsAndHits) {
  EXPECT_EQ(to_text(encode_value(Footprint{1, 2, 3, 6, true})),
            R"({"archive_bytes":3,"database_bytes":1,"over_budget":true,"sqlite_bytes":2,"total_bytes":6})");
  EXPECT_EQ(to_text(encode_value(Collected{1, 2, 3, 4})), R"({"archive_files":4,"call_bodies":3,"jobs":1,"receipts":2})");
  EXPECT_EQ(to_text(encode_value(LintFinding{"warn", "r", "m"})), R"({"message":"m","rule":"r","severity":"warn"})");
  DreamReport dream;
  dream.cosine_floor = 0.68f;
  std::string pretty = encode_pretty(dream);
  EXPECT_EQ(pretty.substr(0, 62), "{\n  \"dry_run\": false,\n  \"space_id\": \"\",\n  \"cosine_floor\": 0.68");
  EXPECT_NE(pretty.find("\"after_rows\": 0\n}"), std::string::npos);
  dream.cosine_floor = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(encode_pretty(dream).find("\"cosine_floor\": null"), std::string::npos);
  EXPECT_EQ(encode_text(SessionSearchHit{"s", "f", "p", "user", "x", 3}),
            R"({"session_id":"s","session_file":"f","project":"p","role":"user","snippet":"x","timestamp":3})");
  RecallResult vault(recall::Vault{VaultNote{1, "c", "s", "t", "# md", R"({"k":1})", 2}});
  EXPECT_EQ(encode_text(vault),
            R"({"entity":"vault","note":{"id":1,"category":"c","slug":"s","title":"t","content_md":"# md","frontmatter_json":"{\"k\":1}","updated_at":2}})");
}

TEST(SkillRecords, RequestValuesFollowEveryField) {
  auto value_of = [](std::vector<std::string> heads, std::string reason) {
    mode::Delete del;
    del.scope = scope::Team{TeamId{"core"}};
    del.slug = "s";
    for (auto& h : heads) del.expected_heads.push_back(Blake3Digest{h});
    return encode_value(WriteCall{del, "k", reason});
  };
  EXPECT_NE(value_of({kDigest, kDigest2}, "r"), value_of({kDigest2, kDigest}, "r"));
  EXPECT_NE(value_of({kDigest}, "r"), value_of({kDigest}, "other"));
  EXPECT_EQ(value_of({kDigest}, "r"), value_of({kDigest}, "r"));
  EXPECT_EQ(to_text(value_of({}, "r")),
            R"({"change_reason":"r","idempotency_key":"k","mode":{"Delete":{"expected_heads":[],"scope":{"kind":"team","team_id":"core"},"slug":"s"}}})");
}

}  // namespace
}  // namespace brisel::records
