// Learning archives: the byte-exact compact text that the input digest is taken over,
// defaults, the uri alias, refused members and the lineage and header views.
#include "engine/records/learning_records.hpp"

#include "engine/records/tests/test_support.hpp"

#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace brisel::records {
namespace {

using testing::through_text;
using testing::through_value;
using testing::value_text;

constexpr const char* kMinimal =
    R"({"archive_id":"a1","session_id":"s1","branch_id":null,"range_start_entry_id":"e1","range_end_entry_id":"e2","content_digest":"d1","user_id":"u1","scope_policy_revision":0,"messages":[{"id":"e1","role":"user","content":"hi"},{"id":"e2","role":"assistant","content":"hello"}],"skill_reads":[],"loaded_skill_reads":[],"tool_results":[],"captured_at":"t1"})";

std::string archive_with(const std::string& extra) {
  return R"({"archive_id":"a1","session_id":"s1","range_start_entry_id":"e1","range_end_entry_id":"e2","content_digest":"d1","user_id":"u1","messages":[],"captured_at":"t1")" +
         extra + "}";
}

TEST(LearningArchive, CompactTextAndDigestAreStable) {
  const char* required_only =
      R"({"captured_at":"t1","messages":[{"id":"e1","role":"user","content":"hi"},{"content":"hello","role":"assistant","id":"e2"}],"user_id":"u1","content_digest":"d1","range_end_entry_id":"e2","range_start_entry_id":"e1","session_id":"s1","archive_id":"a1"})";
  EXPECT_EQ(through_text<Archive>(required_only), kMinimal);
  EXPECT_EQ(through_value<Archive>(required_only), kMinimal);
  auto from_text = decode_text<Archive>(kMinimal);
  auto from_value = decode_value<Archive>(*parse_value(kMinimal));
  ASSERT_TRUE(from_text && from_value);
  EXPECT_EQ(archive_input_digest(*from_text), archive_input_digest(*from_value));
  EXPECT_EQ(archive_input_digest(*from_text).size(), 71u);
  EXPECT_EQ(archive_input_digest(*from_text), base::digest::blake3(kMinimal));
}

TEST(LearningArchive, MembersAndMessages) {
  const struct { const char* name; std::string in; const char* want; } kCases[] = {
      {"team context null", archive_with(R"(,"team_context":null)"), "!team_context"},
      {"team context kept", archive_with(R"(,"team_context":{"k":[1,2]})"), R"("team_context":{"k":[1,2]})"},
      {"team context string", archive_with(R"(,"team_context":"x")"), R"("team_context":"x")"},
      {"skill reads null", archive_with(R"(,"skill_reads":null)"), "invalid type: null, expected a sequence"},
      {"revision null", archive_with(R"(,"scope_policy_revision":null)"), "invalid type: null, expected u32"},
      {"revision big", archive_with(R"(,"scope_policy_revision":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {"revision float", archive_with(R"(,"scope_policy_revision":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {"uri alias", archive_with(R"(,"skill_reads":[{"uri":"brisel://skills/x","revision":"r","message_id":"e1"}])"),
       R"("skill_reads":[{"canonical_uri":"brisel://skills/x","revision":"r","message_id":"e1"}])"},
      {"both names", archive_with(R"(,"skill_reads":[{"uri":"a","canonical_uri":"b"}])"), "duplicate field `canonical_uri`"},
      {"unknown skill member", archive_with(R"(,"skill_reads":[{"x":1}])"),
       "unknown field `x`, expected one of `canonical_uri`, `uri`, `revision`, `message_id`"},
      {"unknown archive member", archive_with(R"(,"session_source":{})"),
       "unknown field `session_source`, expected one of `archive_id`, `session_id`, `branch_id`, `range_start_entry_id`, `range_end_entry_id`, `content_digest`, `user_id`, `team_context`, `project_id`, `scope_policy_revision`, `learning_context`, `messages`, `skill_reads`, `loaded_skill_reads`, `tool_results`, `omissions`, `captured_at`"},
      {"unknown tool result member", archive_with(R"(,"tool_results":[{"foo":1}])"),
       "unknown field `foo`, expected one of `call_id`, `status`, `execution`, `result_reference`"},
      {"omissions kind", archive_with(R"(,"omissions":5)"), "invalid type: integer `5`, expected struct ArchiveOmissions"},
      {"omissions negative", archive_with(R"(,"omissions":{"dropped_messages":-1})"), "invalid value: integer `-1`, expected u64"},
      {"exit code", archive_with(R"(,"tool_results":[{"call_id":"c","status":"failed","execution":{"exit_code":9223372036854775808}}])"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"execution nulls", archive_with(R"(,"tool_results":[{"call_id":"c","status":"failed","execution":{"stdout_truncated":false,"stderr_truncated":true}}])"),
       R"("execution":{"exit_code":null,"load_id":null,"uri":null,"revision":null,"path":null,"args":null,"stdout_truncated":false,"stderr_truncated":true})"},
      {"execution short array", archive_with(R"(,"tool_results":[["c","failed",[null,null,null,null,null,null,false]]])"),
       "invalid length 7, expected struct ExecutionResult with 8 elements"},
      {"empty tool calls kept", archive_with(R"(,"messages":[{"id":"e","role":"assistant","content":"","tool_calls":[]}])"), R"("tool_calls":[])"},
      {"null tool calls", archive_with(R"(,"messages":[{"id":"e","role":"assistant","content":"","tool_calls":null}])"), "!tool_calls"},
      {"message array", archive_with(R"(,"messages":[["e1","user","hi"]])"), R"("messages":[{"id":"e1","role":"user","content":"hi"}])"},
      {"message short", archive_with(R"(,"messages":[["e1","user"]])"), "invalid length 2, expected struct ArchiveMessage with 11 elements"},
      {"no captured_at", R"({"archive_id":"a","session_id":"s","range_start_entry_id":"1","range_end_entry_id":"2","content_digest":"d","user_id":"u","messages":[]})",
       "missing field `captured_at`"},
      {"empty", "{}", "missing field `archive_id`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = through_value<Archive>(c.in);
    if (c.want[0] == '!')
      EXPECT_EQ(got.find(c.want + 1), std::string::npos) << got;
    else
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  std::string sixteen = "[" + std::string(R"("a","s",null,"1","2","d","u",null,null,0,null,[],[],[],[],null)") + "]";
  EXPECT_EQ(through_value<Archive>(sixteen), "invalid length 16, expected struct Archive with 17 elements");
}

TEST(LearningArchive, LineageAndHeader) {
  const char* lineage = R"({"user_id":"u","session_id":"s","branch_key":"main","scope_policy_revision":2,"captured_at":"t","entry_ids":["e1"],"note":"x"})";
  EXPECT_EQ(value_text<ArchiveLineage>(lineage),
            R"({"branch_key":"main","captured_at":"t","entry_ids":["e1"],"project_id":null,"scope_policy_revision":2,"session_id":"s","user_id":"u"})");
  EXPECT_EQ(through_text<ArchiveLineage>(R"({"user_id":"u","session_id":"s","branch_key":"main","captured_at":"t","entry_ids":[]})"),
            "missing field `scope_policy_revision` at line 1 column 85");
  auto header = decode_value<Header>(*parse_value(archive_with(R"(,"scope_policy_revision":3,"extra":1)")));
  ASSERT_TRUE(header) << header.error().message;
  EXPECT_EQ(header->scope_policy_revision, 3u);
  auto full = decode_value<Header>(*parse_value(kMinimal));
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->messages.size(), 2u);
  EXPECT_EQ(full->messages[1].id, "e2");
}

TEST(LearningDecisions, ProposalsOutcomesCatalogPairs) {
  EXPECT_EQ(through_value<LearningProposalOp>(R"({"id":"p","kind":"k","action":"create","target_uri":"u","reason":"r","x":1})"),
            R"({"id":"p","kind":"k","action":"create","verification":null,"target_uri":"u","evidence_entry_ids":[],"page_id":null,"reason":"r"})");
  EXPECT_EQ(through_value<Verification>(R"({"succeeded_entry_id":"s","operation":"o","extra":1})"),
            "unknown field `extra`, expected one of `failed_entry_id`, `succeeded_entry_id`, `operation`");
  EXPECT_EQ(through_value<DeletionProposal>(R"({"page_id":"3"})"), R"(invalid type: string "3", expected i64)");

  auto outcome = decode_value<ExtractOutcome>(*parse_value(R"({"outcome":"no_op"})"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->proposals.empty() && outcome->questions.empty() && !outcome->reason);
  EXPECT_EQ(through_value<ExtractOutcome>(R"({"reason":"r"})"), "missing field `outcome`");
  auto wrapped = decode_stored_outcome(*parse_value(R"({"coverage":{},"outcome":{"outcome":"operations","evidence_ids":["e"]}})"));
  auto plain = decode_stored_outcome(*parse_value(R"({"outcome":"operations","evidence_ids":["e"]})"));
  ASSERT_TRUE(wrapped && plain);
  EXPECT_EQ(wrapped->evidence_ids, plain->evidence_ids);

  EXPECT_EQ(through_value<ConsumedDefinition>(R"({"uri":"u","revision":"r","skill_md":"s","note":1})"),
            R"({"uri":"u","revision":"r","message_id":null,"skill_md":"s"})");
  EXPECT_EQ(through_value<ConsumedDefinition>(R"(["u","r","s"])"), "invalid length 3, expected struct ConsumedDefinition with 4 elements");
  EXPECT_EQ(through_value<ConsumedDefinition>(R"({"revision":"r"})"), "missing field `uri`");
  EXPECT_EQ(through_value<ConsumedDefinition>(R"({"message_id":7})"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(value_text<ConsumedDefinition>(R"(["u","r",null,"s"])"), R"({"message_id":null,"revision":"r","skill_md":"s","uri":"u"})");

  EXPECT_EQ(through_value<SkillPairInput>(R"({"source":"a","target":"b"})"), R"({"id":null,"left":"a","right":"b"})");
  EXPECT_EQ(through_text<SkillPairInput>(R"({"left":"a","source":"b"})"), "duplicate field `left` at line 1 column 20");
  EXPECT_EQ(through_value<SkillPairInput>(R"({"x":1})"), "missing field `left`");
}

TEST(LearningProfile, FormAndMessages) {
  const char* profile = R"({"schema_version":3,"enabled":false,"enabled_at":null,"provider_base_url":"https://g.example","credential":{"source":"pi_auth","provider":"tolvane"},"model":"m","orn":{"model":"kestrum-orn","endpoint":"/v1/primovane"},"targets":{"prj_b":"project","prj_a":"project"},"extract_iterations":3,"provider_request_timeout_seconds":60})";
  auto p = decode_text<LearningProfile>(profile);
  ASSERT_TRUE(p) << p.error().message;
  std::string pretty = encode_pretty(*p);
  EXPECT_NE(pretty.find("\"targets\": {\n    \"prj_a\": \"project\",\n    \"prj_b\": \"project\"\n  },"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"enabled_at\": null,"), std::string::npos);
  EXPECT_EQ(pretty.find("flash_model"), std::string::npos);
  EXPECT_EQ(through_value<LearningProfile>(R"({"extra":1})"),
            "unknown field `extra`, expected one of `schema_version`, `enabled`, `enabled_at`, `provider_base_url`, `credential`, `model`, `flash_model`, `orn`, `targets`, `max_output_tokens`, `extract_iterations`, `provider_request_timeout_seconds`");
  EXPECT_EQ(through_value<LearningProfile>(R"({"credential":{"source":"s","provider":"p","key":"k"}})"),
            "unknown field `key`, expected `source` or `provider`");
  EXPECT_EQ(through_value<LearningProfile>(R"({"targets":[]})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(through_value<LearningProfile>(R"({"targets":{"a":1}})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(through_value<Orn>(R"(["m"])"), "invalid length 1, expected struct Orn with 2 elements");
}

}  // namespace
}  // namespace brisel::records
