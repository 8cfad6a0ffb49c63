// skill_get: its argument rules, and the checks of the engine's answer against the request
// (answers scripted through the recording brisel wrapper); the real brisel for the context.
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::write_file;

const std::string kRev = "blake3:" + std::string(64, 'a');

class NativeToolsSkills : public ToolsTest {
 protected:
  NativeToolsSkills() { context_.agentDir = (home_ / ".pi/agent").string(); }
  // The tool's answer when brisel answers with `answer` ("@REQUEST_ID@" echoed).
  std::string withAnswer(const std::string& answer, const std::string& args) {
    write_file(answer_, answer);
    ScopedEnv skills("FAKE_BRISEL_SKILLS", answer_.string());
    return run("skill_get", args);
  }
  fs::path answer_ = root_.path() / "answer.json";
};

std::string envelope(const std::string& result) {
  return R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":true,"result":)" + result + "}";
}

TEST_F(NativeToolsSkills, ArgumentRules) {
  const std::string selectorRule = "error: skill_get requires either a selector with uri and optional revision, or uri.";
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"top-level revision", R"({"uri":"brisel://skills/a/b","revision":"x"})", "error: skill_get received an unknown argument."},
      {"selector as text", R"({"selector":"x"})", selectorRule},
      {"selector and uri", R"({"selector":{"uri":"a"},"uri":"a"})", selectorRule},
      {"selector with a view", R"({"selector":{"uri":"a","view":"x"}})", selectorRule},
      {"empty selector", R"({"selector":{}})", "error: skill_get requires uri."},
      {"uri a number", R"({"uri":5})", "error: skill_get requires uri."},
      {"view capitalised", R"({"uri":"a","view":"Definition"})", "error: Unsupported skill_get view: Definition."},
      {"view a number", R"({"uri":"a","view":1})", "error: skill_get view must be a string."},
      {"range outside file view", R"({"uri":"a","offset_bytes":0})", "error: skill_get path and byte ranges are only valid for view=file."},
      {"null range is dropped, empty revision", R"({"selector":{"uri":"a","revision":""},"path":null})",
       "error: skill_get revision must be a non-empty string."},
      {"null revision in a selector", R"({"selector":{"uri":"a","revision":null}})", "error: skill_get revision must be a non-empty string."},
      {"local path not in the inventory", R"({"uri":"local:/tmp/SKILL.md"})",
       "error: Local skill is not in the available inventory: local:/tmp/SKILL.md."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("skill_get", c.args), c.want);
  }
}

TEST_F(NativeToolsSkills, AnswersAreCheckedAgainstTheRequest) {
  const std::string def = R"({"revision":")" + kRev + R"(","content":{"kind":"definition","text":"# Skill"}})";
  const std::string file = R"({"revision":")" + kRev + R"(","path":"a b.txt","digest":")" + kRev + R"(","offset_bytes":10,"bytes_total":15,"bytes_returned":5,)";
  const struct {
    const char* name;
    std::string answer, args, want;  // want: a prefix of the tool's answer
  } kCases[] = {
      {"definition", envelope(def), R"({"uri":"brisel://skills/t/s"})", R"({"schema_version":1,"request_id":")"},
      {"other request id", R"({"schema_version":1,"request_id":"X","ok":true,"result":{}})", R"({"uri":"brisel://skills/t/s"})",
       "error: Brisel skills get returned an invalid envelope: "},
      {"schema_version true", R"({"schema_version":true,"request_id":"@REQUEST_ID@","ok":true,"result":{}})",
       R"({"uri":"brisel://skills/t/s"})", "error: Brisel skills get returned an invalid envelope: "},
      {"upper-case revision", envelope(R"({"revision":"blake3:)" + std::string(64, 'A') + R"("})"), R"({"uri":"x","view":"overview"})",
       "error: Brisel skills get returned a different or invalid revision: "},
      {"pinned revision differs", envelope(def), R"({"selector":{"uri":"x","revision":"blake3:)" + std::string(64, 'b') + R"("}})",
       "error: Brisel skills get returned a different or invalid revision: "},
      {"conflicting revisions", envelope(def), R"({"selector":{"uri":"x/revisions/r1","revision":"r2"}})",
       "error: skill_get selector contains conflicting revisions."},
      {"metadata without summary", envelope(R"({"revision":")" + kRev + R"("})"), R"({"uri":"x","view":"metadata"})",
       "error: Brisel skills get returned a different or invalid revision: "},
      {"definition missing", envelope(R"({"revision":")" + kRev + R"("})"), R"({"uri":"x"})", "error: Brisel skill definition is missing: "},
      {"engine refusal", R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":false,"error":{"code":"NOT_FOUND"}})", R"({"uri":"x"})",
       R"(error: {"schema_version":1,"request_id":")"},
      {"refusal without an error object", R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":false,"error":"no"})", R"({"uri":"x"})",
       "error: Brisel skills get returned an invalid error: "},
      {"file tail, percent-encoded segment", envelope(file + R"("truncated":false,"encoding":"utf8","data":"12345"})"),
       R"({"uri":"brisel://skills/t/s/files/a%20b.txt","view":"file","path":"a b.txt","offset_bytes":10})", R"({"schema_version")"},
      {"file says truncated at the end", envelope(file + R"("truncated":true,"encoding":"utf8","data":"12345"})"),
       R"({"uri":"x","view":"file","path":"a b.txt","offset_bytes":10})", "error: Brisel skill file did not match the requested range: "},
      {"segment and path disagree", envelope("{}"), R"({"uri":"x/files/a%20b.txt","view":"file","path":"a%20b.txt"})",
       "error: skill_get selector file and path disagree."},
      {"base64 with a line break", envelope(file + R"("truncated":false,"encoding":"base64","data":"MTIz\nNDU="})"),
       R"({"uri":"x","view":"file","path":"a b.txt","offset_bytes":10})", "error: Brisel skill file returned invalid base64: "},
      {"hyphenated encoding", envelope(file + R"("truncated":false,"encoding":"utf-8","data":"12345"})"),
       R"({"uri":"x","view":"file","path":"a b.txt","offset_bytes":10})", "error: Brisel skill file returned an unknown encoding: "},
      {"utf8 counted in bytes", envelope(file + R"("truncated":false,"encoding":"utf8","data":"12\u00e9"})"),
       R"({"uri":"x","view":"file","path":"a b.txt","offset_bytes":10})", "error: Brisel skill file byte count did not match its data: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = withAnswer(c.answer, c.args);
    EXPECT_EQ(out.substr(0, c.want.size()), c.want) << out;
  }
}

TEST_F(NativeToolsSkills, TheRealEngineRefusesWithoutAnIdentity) {
  // No local identity in a fresh store: the context run's refusal reaches the model.
  const std::string out = run("skill_get", R"({"uri":"brisel://skills/team/skill"})");
  EXPECT_EQ(out.rfind("error: ", 0), 0u);
  EXPECT_NE(out.find("IDENTITY_REQUIRED"), std::string::npos) << out;
}

}  // namespace
}  // namespace velinto::native::testing

namespace velinto::native::testing {
namespace {

TEST_F(NativeToolsSkills, FindValidatesAndReportsTheEngine) {
  const struct {
    const char* name;
    std::string args, want;
  } kRules[] = {
      {"blank query", R"({"query":"   "})", "error: skill_find requires a non-empty query."},
      {"unknown key first", R"({"scope":"x"})", "error: skill_find received an unsupported argument."},
      {"mode case", R"({"query":"a","mode":"Keywords"})", "error: skill_find mode must be keywords or semantic."},
      {"limit fraction", R"({"query":"a","limit":2.5})", "error: skill_find limit must be an integer from 1 to 100."},
      {"limit boolean", R"({"query":"a","limit":true})", "error: skill_find limit must be an integer from 1 to 100."},
      {"limit 101", R"({"query":"a","limit":101})", "error: skill_find limit must be an integer from 1 to 100."},
  };
  for (const auto& c : kRules) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("skill_find", c.args), c.want);
  }
  // Scripted answers: pagination, authority and refusals decide the error flag.
  const struct {
    const char* name;
    std::string answer;
    bool isError;
    const char* has;
  } kAnswers[] = {
      {"more results", R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":true,"result":{"skills":[],"next_cursor":"c"}})", false,
       "pagination_notice"},
      {"omitted authority", R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":true,"result":{"omitted_shared_authority":[]}})", true,
       "local_notice"},
      {"null authority error", R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":true,"result":{"authority_error":null}})", false,
       "local_notice"},
      {"engine refusal", R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":false,"error":{"code":"X"}})", true, "\"code\":\"X\""},
      {"invalid envelope", R"({"schema_version":1,"request_id":"other","ok":true,"result":{}})", true,
       "Brisel skills find returned an invalid response"},
  };
  for (const auto& c : kAnswers) {
    SCOPED_TRACE(c.name);
    write_file(answer_, c.answer);
    ScopedEnv skills("FAKE_BRISEL_SKILLS", answer_.string());
    ToolResult r = call("skill_find", R"({"query":" Deploy Steps ","limit":5})");
    EXPECT_EQ(r.isError, c.isError) << r.text;
    EXPECT_NE(r.text.find(c.has), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\"local_skills\":[]"), std::string::npos) << r.text;
  }
  // The real engine without an identity: its refusal is adopted into the report.
  ToolResult real = call("skill_find", R"({"query":"deploy"})");
  EXPECT_TRUE(real.isError);
  kc::Json report = parsed(real.text);
  const kc::Json& error = *report.find("engine")->find("error");
  EXPECT_EQ(error.find("code")->text, "IDENTITY_REQUIRED") << real.text;
  EXPECT_EQ(error.find("exit_code")->number, 3);
  EXPECT_EQ(report.find("engine")->find("command_failure")->find("operation")->text, "context");
}

// Skills found as files on disk: skill_find matches them by slug and description before
// the engine is asked; skill_get reads one whole by its slug or path, without the engine.
TEST_F(NativeToolsSkills, LocalSkillsAreFoundAndReadWhole) {
  const std::string definition = "---\nname: deploy-steps\ndescription: Ship the build to staging\n---\n# Deploy\n";
  fs::create_directories(home_ / ".pi/agent/skills/deploy");
  write_file(home_ / ".pi/agent/skills/deploy/SKILL.md", definition);
  fs::create_directories(workspace_ / ".claude/commands");
  write_file(workspace_ / ".claude/commands/review.md", "description: Review a change\n");
  const std::string deployPath = (home_ / ".pi/agent/skills/deploy/SKILL.md").lexically_normal().string();

  auto localSlugs = [&](const std::string& query) {
    write_file(answer_, R"({"schema_version":1,"request_id":"@REQUEST_ID@","ok":true,"result":{"skills":[]}})");
    ScopedEnv skills("FAKE_BRISEL_SKILLS", answer_.string());
    ToolResult r = call("skill_find", query);
    std::vector<std::string> slugs;
    const kc::Json answer = parsed(r.text);
    const kc::Json* local = answer.find("local_skills");
    EXPECT_TRUE(local && local->is_array()) << r.text;
    if (!local || !local->is_array()) return slugs;
    for (const auto& item : local->items) slugs.push_back(item.find("slug")->text);
    return slugs;
  };
  EXPECT_EQ(localSlugs(R"({"query":"Steps, DEPLOY"})"), (std::vector<std::string>{"deploy-steps"}));  // every word
  EXPECT_EQ(localSlugs(R"({"query":"ship the"})"), (std::vector<std::string>{"deploy-steps"}));      // the query whole
  EXPECT_EQ(localSlugs(R"({"query":"e"})"), (std::vector<std::string>{"deploy-steps", "review"}));   // whole, one letter
  EXPECT_EQ(localSlugs(R"({"query":"e","limit":1})"), (std::vector<std::string>{"deploy-steps"}));
  EXPECT_TRUE(localSlugs(R"({"query":"x y"})").empty());  // no word of two letters, not found whole

  EXPECT_EQ(run("skill_get", R"({"uri":"deploy-steps"})"), definition);
  EXPECT_EQ(run("skill_get", R"({"uri":"local:)" + deployPath + R"("})"), definition);
  EXPECT_EQ(run("skill_get", R"({"uri":"deploy-steps","view":"metadata"})"),
            "error: Local skills support definition reads only and have no Brisel revision.");
  EXPECT_EQ(run("skill_get", R"({"selector":{"uri":"review","revision":"r1"}})"),
            "error: Local skills support definition reads only and have no Brisel revision.");
  EXPECT_EQ(run("skill_get", R"({"uri":"local:deploy-steps"})"),
            "error: Local skill is not in the available inventory: local:deploy-steps.");
}

}  // namespace
}  // namespace velinto::native::testing
