#include "engine/records/codec.hpp"
#include "engine/skills/api/replies.hpp"
#include "engine/skills/api/request_readers.hpp"
#include "engine/skills/api/request_schema.hpp"

#include <gtest/gtest.h>

#include <random>

namespace brisel::skills::api {
namespace {

using store::SkillErrorCode;

const std::string kUser = "usr_0b0c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
const std::string kDigest = "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
const std::string kOther = "blake3:0000000000000000000000000000000000000000000000000000000000000000";
const std::string kUri = "brisel://skills/personal/" + kUser + "/review";

records::Value parse(const std::string& text) {
  auto v = records::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : records::Value();
}

// A request of `verb` with the common members and `extra` (members without braces).
std::string request(const std::string& extra) {
  return std::string(R"({"schema_version":1,"request_id":"r")") + (extra.empty() ? "" : "," + extra) + "}";
}

struct Case {
  const char* name;
  const char* verb;
  std::string doc;
  std::string message;  // empty: accepted
  SkillErrorCode code = SkillErrorCode::INVALID_ARGUMENT;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = validate_skill_request(c.verb, parse(c.doc));
    if (c.message.empty()) {
      EXPECT_FALSE(refused) << (refused ? refused->message : "");
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_FALSE(refused->details_json);
  }
}

TEST(SkillRequestSchema, MembersTypesAndRanges) {
  run_cases({
      {"minimal catalog", "catalog", request(""), ""},
      {"verb compared byte for byte", "Catalog", request(""), "unknown skills verb 'Catalog'"},
      {"not an object", "catalog", "[1]", "request object required"},
      {"lowest unknown name first", "get", request(R"("zzz":1,"aaa":2)"), "unknown request key 'aaa'"},
      {"member of another verb", "get", request(R"("query":"x")"), "unknown request key 'query'"},
      {"null member", "get", request(R"("view":null)"), "'view' cannot be null"},
      {"schema_version absent", "catalog", R"({"request_id":"r"})", "schema_version must be 1"},
      {"schema_version float", "catalog", R"({"schema_version":1.0,"request_id":"r"})", "schema_version must be 1"},
      {"schema_version text", "catalog", R"({"schema_version":"1","request_id":"r"})", "schema_version must be 1"},
      {"schema_version 2", "catalog", R"({"schema_version":2,"request_id":"r"})", "schema_version must be 1"},
      {"request_id empty", "catalog", R"({"schema_version":1,"request_id":""})", "'request_id' must be a nonempty string"},
      {"string with NUL", "catalog", R"({"schema_version":1,"request_id":"a\u0000b"})",
       "'request_id' must be a nonempty string"},
      {"limit 0", "catalog", request(R"("limit":0)"), "'limit' is outside 1..100"},
      {"limit 101", "catalog", request(R"("limit":101)"), "'limit' is outside 1..100"},
      {"limit -1", "catalog", request(R"("limit":-1)"), "'limit' is outside 1..100"},
      {"limit 5.0", "catalog", request(R"("limit":5.0)"), "'limit' is outside 1..100"},
      {"limit 100", "catalog", request(R"("limit":100)"), ""},
      {"offset -1", "file", request(R"("offset_bytes":-1)"), "'offset_bytes' is outside 0..18446744073709551615"},
      {"offset max", "file", request(R"("offset_bytes":18446744073709551615)"), ""},
      {"timeout at bound", "run", request(R"("timeout_ms":3600000)"), ""},
      {"timeout past bound", "run", request(R"("timeout_ms":3600001)"), "'timeout_ms' is outside 1..3600000"},
      {"timeout 0", "run", request(R"("timeout_ms":0)"), "'timeout_ms' is outside 1..3600000"},
      {"wait 0", "patch", request(R"("wait_ms":0,"operations":[{"op":"remove_file","path":"a"}])"), ""},
      {"bad view", "get", request(R"("view":"full")"), "invalid 'view'"},
      {"view not a string", "get", request(R"("view":3)"), "invalid 'view'"},
      {"boolean", "get", request(R"("include_manifest":"yes")"), "'include_manifest' must be boolean"},
      {"cursor empty", "catalog", request(R"("cursor":"")"), "'cursor' must be a nonempty string"},
      {"paths empty", "resource", request(R"("mode":"materialize","paths":[])"), "'paths' must be an array of strings"},
      {"args empty", "run", request(R"("args":[])"), ""},
      {"args with number", "run", request(R"("args":["a",1])"), "'args' must be an array of strings"},
      {"args_json", "authorize-tool", request(R"("args_json":[])"), "args_json must be an object"},
      {"levels", "find", request(R"("query":"q","mode":"keywords","levels":[0,3])"), "levels must be an array of 0,1,2"},
      {"levels empty", "find", request(R"("query":"q","mode":"keywords","levels":[])"), ""},
      {"min_score text", "find", request(R"("query":"q","mode":"keywords","min_score":"1")"), "min_score must be finite"},
      {"min_score negative", "find", request(R"("query":"q","mode":"keywords","min_score":-0.5)"), ""},
      {"scopes not array", "find", request(R"("query":"q","mode":"keywords","scopes":{})"), "scopes must be array"},
  });
}

TEST(SkillRequestSchema, NestedObjects) {
  const std::string sel = R"("selector":{"uri":")" + kUri;
  run_cases({
      {"scope kind", "catalog", request(R"("scope":{"kind":"org","org_id":"x"})"), "invalid scope kind"},
      {"scope foreign id member", "catalog", request(R"("scope":{"kind":"personal","team_id":"core"})"),
       "unknown request key 'team_id'"},
      {"scope id missing", "catalog", request(R"("scope":{"kind":"team"})"), "'team_id' must be a nonempty string"},
      {"scope id refused by the reader", "catalog", request(R"("scope":{"kind":"personal","user_id":"usr_X"})"),
       "invalid user identifier"},
      {"team scope", "catalog", request(R"("scope":{"kind":"team","team_id":"core"})"), ""},
      {"selector", "get", request(sel + R"("})"), ""},
      {"selector same revision", "get", request(sel + "/revisions/" + kDigest + R"(","revision":")" + kDigest + R"("})"), ""},
      {"selector other revision", "get",
       request(sel + "/revisions/" + kDigest + R"(","revision":")" + kOther + R"("})"), "conflicting selector revisions"},
      {"selector bad uri", "get", request(R"("selector":{"uri":"https://x"})"),
       "skill URI must start with brisel://skills/", SkillErrorCode::INVALID_URI},
      {"selector bad digest", "get", request(sel + R"(","revision":"sha256:00"})"), "digest must start with blake3:",
       SkillErrorCode::DIGEST_MISMATCH},
      {"git source without subdir", "inspect", request(R"("source":{"kind":"git","url":"u","commit":"c"})"), ""},
      {"git source without commit", "inspect", request(R"("source":{"kind":"git","url":"u"})"),
       "'commit' must be a nonempty string"},
      {"definition source", "validate", request(R"("source":{"kind":"definition","frontmatter":{},"body":""})"), ""},
      {"definition source body", "validate", request(R"("source":{"kind":"definition","frontmatter":[],"body":""})"),
       "definition requires frontmatter object and body string"},
      {"source kind", "inspect", request(R"("source":{"kind":"tar","path":"x"})"), "invalid source kind"},
      {"publish source needs revision", "publish",
       request(R"("source":{"uri":")" + kUri + R"("},"target_scope":{"kind":"team","team_id":"core"})"),
       "'revision' must be a nonempty string"},
  });
}

TEST(SkillRequestSchema, VerbRules) {
  const std::string sel = R"("selector":{"uri":")" + kUri + R"("})";
  const std::string heads = R"("expected_heads":[")" + kDigest + R"("])";
  run_cases({
      {"empty heads", "delete", request(sel + R"(,"expected_heads":[])"), ""},
      {"duplicate heads", "delete", request(R"("expected_heads":[")" + kDigest + R"(",")" + kDigest + R"("])"),
       "duplicate expected_heads"},
      {"head not a digest", "delete", request(R"("expected_heads":["blake3:AB"])"),
       "digest must be 64 lowercase hex characters after blake3:", SkillErrorCode::DIGEST_MISMATCH},
      {"resolve without decision", "resolve", request(sel), "invalid 'decision'"},
      {"resolve delete with source", "resolve",
       request(sel + R"(,"decision":"delete","source":{"kind":"inline","skill_md":"x"})"), "resolve delete disallows source"},
      {"find without mode", "find", request(R"("query":"q")"), "invalid 'mode'"},
      {"find without query", "find", request(R"("mode":"semantic")"), "'query' must be a nonempty string"},
      {"sync without scope", "sync", request(R"("peer":"p")"), "scope required"},
      {"fetch digest", "fetch",
       request(R"("peer":"p","scope":{"kind":"team","team_id":"core"},"package_id":"a","revision":"b","path":"c")"),
       "'digest' must be a nonempty string"},
      {"refresh without scopes", "refresh", request(""), "scopes required"},
      {"publish without target", "publish", request(R"("source":{"uri":")" + kUri + R"(","revision":")" + kDigest + R"("})"),
       "source and target_scope required"},
      {"import create with heads", "import", request(R"("replace":"create",)" + heads), "create requires empty expected_heads"},
      {"import without replace", "import", request(""), "invalid 'replace'"},
      {"export both", "export", request(sel + R"(,"uri":"x")"), "export requires exactly one of selector or uri"},
      {"export neither", "export", request(""), "export requires exactly one of selector or uri"},
      {"status neither", "status", request(""), "status requires exactly one selector or job_id"},
      {"status job", "status", request(R"("job_id":"job_1")"), ""},
      {"resource read with paths", "resource", request(R"("mode":"read","paths":["a"])"), "read disallows materialize fields"},
      {"resource materialize with path", "resource", request(R"("mode":"materialize","path":"a")"),
       "materialize disallows read path"},
      {"feedback event", "feedback", request(R"("event":"liked")"), "invalid 'event'"},
      {"feedback outcome", "feedback", request(R"("event":"read","outcome":"great")"), "invalid 'outcome'"},
      {"patch without operations", "patch", request(sel), "nonempty operations required"},
      {"patch op", "patch", request(R"("operations":[{"op":"chmod","path":"a"}])"), "invalid patch operation"},
      {"put_file", "patch", request(R"("operations":[{"op":"put_file","path":"a","bytes_base64":""}])"),
       "put_file needs bytes_base64 and executable"},
      {"replace_text new_text", "patch", request(R"("operations":[{"op":"replace_text","path":"a","old_text":"x"}])"),
       "new_text must be a string"},
      {"operation path", "patch", request(R"("operations":[{"op":"remove_file","path":"a/../b"}])"),
       "dot segments are not allowed", SkillErrorCode::PATH_INVALID},
      {"operation unknown member", "patch", request(R"("operations":[{"op":"remove_file","path":"a","mode":1}])"),
       "unknown request key 'mode'"},
      {"definition patch off SKILL.md", "patch",
       request(R"("patch_kind":"definition_patch","operations":[{"op":"replace_text","path":"docs/a.md","old_text":"x","new_text":""}])"),
       "definition_patch accepts SKILL.md replace_text only"},
      {"definition patch", "patch",
       request(R"("patch_kind":"definition_patch","operations":[{"op":"replace_text","path":"SKILL.md","old_text":"x","new_text":""}])"),
       ""},
  });
}

// Random and cut documents never crash the check, and every refusal is a whole sentence.
TEST(SkillRequestSchema, RandomAndTruncatedDocumentsAreRefusedCleanly) {
  const std::vector<std::string> seeds = {
      request(R"("selector":{"uri":")" + kUri + R"("},"view":"metadata","include_manifest":true)"),
      request(R"("operations":[{"op":"put_file","path":"a.sh","bytes_base64":"eA==","executable":true}],"patch_kind":"file_patch")"),
      request(R"("query":"q","mode":"semantic","levels":[0,1],"scopes":[{"kind":"team","team_id":"core"}],"limit":3)"),
  };
  const char* verbs[] = {"get", "patch", "find", "catalog", "resource", "feedback"};
  std::mt19937 rng(35);
  for (int round = 0; round < 3000; ++round) {
    std::string doc = seeds[rng() % seeds.size()];
    if (rng() % 2) doc.resize(rng() % (doc.size() + 1));
    for (int k = rng() % 4; k > 0 && !doc.empty(); --k) doc[rng() % doc.size()] = static_cast<char>(rng() % 128);
    auto value = records::parse_value(doc);
    if (!value) continue;
    const auto refused = validate_skill_request(verbs[rng() % std::size(verbs)], *value);
    if (refused) {
      EXPECT_FALSE(refused->message.empty());
    }
  }
}

TEST(SkillRequestReaders, MutationPieces) {
  auto doc = parse(request(R"("selector":{"uri":")" + kUri + "/revisions/" + kDigest + R"("},"expected_heads":[])"));
  auto target = read_mutation_selector(doc);
  ASSERT_TRUE(std::holds_alternative<SkillError>(target));
  EXPECT_EQ(std::get<SkillError>(target).message,
            "mutation selectors address the package root; use expected_heads for revisions");
  auto heads = parse_expected_heads(doc);
  ASSERT_TRUE(std::holds_alternative<std::vector<Digest>>(heads));
  EXPECT_TRUE(std::get<std::vector<Digest>>(heads).empty());
  auto missing = parse_expected_heads(parse(request("")));
  EXPECT_EQ(std::get<SkillError>(missing).message, "expected_heads is required for replacements");
  auto key = request_idempotency_key(parse(request(R"("idempotency_key":"k","change_reason":"")")));
  ASSERT_TRUE((std::holds_alternative<std::pair<std::string, std::string>>(key)));
  EXPECT_EQ(std::get<SkillError>(request_idempotency_key(parse(request(R"("idempotency_key":"k")")))).message,
            "change_reason is required");
  EXPECT_EQ(std::get<SkillError>(json_object_get_string(doc, "load_id")).message, "load_id is required");
}

TEST(SkillReplies, ErrorEnvelopeAndExitStatuses) {
  const struct {
    SkillErrorCode code;
    int status;
  } kStatuses[] = {{SkillErrorCode::INVALID_ARGUMENT, 2},   {SkillErrorCode::LIMIT_EXCEEDED, 2},
                   {SkillErrorCode::IDENTITY_REQUIRED, 3},  {SkillErrorCode::RESOURCE_SELECTION_REQUIRED, 3},
                   {SkillErrorCode::NOT_FOUND_OR_DENIED, 4}, {SkillErrorCode::CONTENT_UNAVAILABLE, 4},
                   {SkillErrorCode::CURSOR_STALE, 5},       {SkillErrorCode::MATERIALIZATION_TAMPERED, 5},
                   {SkillErrorCode::DB_ERROR, 6},           {SkillErrorCode::CANCELLED, 7},
                   {SkillErrorCode::INDEX_NOT_READY, 8},    {SkillErrorCode::BLOBS_PENDING, 8}};
  for (const auto& s : kStatuses) EXPECT_EQ(skill_exit_status(s.code), s.status) << store::skill_error_code_name(s.code);
  auto [reply, status] = skill_error_reply(SkillError::make(SkillErrorCode::DB_ERROR, "database error: x"));
  EXPECT_EQ(status, 6);
  EXPECT_EQ(records::to_text(reply),
            R"({"error":{"code":"DB_ERROR","message":"database error: x","retryable":true},"ok":false,"request_id":null,"schema_version":1})");
  auto detailed = skill_error_reply(SkillError::make(SkillErrorCode::REVISION_CONFLICT, "m").with_details(R"({"b":1,"a":2})"));
  EXPECT_EQ(records::to_text(detailed.first["error"]),
            R"({"code":"REVISION_CONFLICT","details":{"a":2,"b":1},"message":"m","retryable":false})");
}

}  // namespace
}  // namespace brisel::skills::api
