// The workspace MCP server's engine tools and local session messaging. brisel runs through
// a recording wrapper (testing/fake-brisel) in front of the real engine on a store under a
// fresh HOME; the inboxes and the registry are real files in a fresh agent folder.
#include "app/control/engine_tools.hpp"
#include "app/control/local_sessions.hpp"
#include "base/tests/test_support.hpp"
#include "base/uuid.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velinto::control::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::write_file;
using Args = std::vector<std::string>;

json::value parsed(const std::string& text) { return json::parse(text); }

TEST(EngineToolCatalogue, NamesSchemasAndAnnotations) {
  const json::array tools = json::parse(EngineTools::toolDefinitionsJson()).as_array();
  const struct {
    const char* name;
    std::vector<std::string> required;  // empty: no "required" key
    bool annotated;
  } kWant[] = {
      {"skill_find", {"query"}, true},           {"skill_get", {"uri"}, true},
      {"memory_search", {"query"}, true},        {"memory_add", {"target", "body"}, false},
      {"session_search", {"query"}, true},       {"sessions_list", {}, true},
      {"session_send", {"slug", "message"}, false}, {"session_reply", {"message_id", "message"}, false},
  };
  ASSERT_EQ(tools.size(), std::size(kWant));
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(kWant[i].name);
    const auto& t = tools[i].as_object();
    EXPECT_EQ(t.at("name").as_string(), kWant[i].name);
    EXPECT_TRUE(EngineTools::handlesTool(kWant[i].name));
    const auto& schema = t.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("type").as_string(), "object");
    if (kWant[i].required.empty()) {
      EXPECT_FALSE(schema.contains("required"));
    } else {
      std::vector<std::string> required;
      for (const auto& r : schema.at("required").as_array()) required.emplace_back(r.as_string());
      EXPECT_EQ(required, kWant[i].required);
    }
    EXPECT_EQ(t.contains("annotations"), kWant[i].annotated);
    if (kWant[i].annotated) {
      EXPECT_EQ(json::serialize(t.at("annotations")),
                R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    }
  }
  EXPECT_EQ(json::serialize(tools[6].at("inputSchema").at("properties").at("delivery").at("enum")), R"(["followUp","steer"])");
  EXPECT_FALSE(EngineTools::handlesTool("Skill_find"));
  EXPECT_FALSE(EngineTools::handlesTool("skill_find "));
  EXPECT_EQ(EngineTools::executeTool("velinto_x", "{}", "", std::nullopt, "").text, "Unknown Brisel MCP tool 'velinto_x'.");
}

// A fresh agent folder with a registry of sessions; message files read back as JSON.
class LocalSessionsTest : public ::testing::Test {
 protected:
  base::testing::ScopedTempDir root_{"local-sessions"};
  std::string agentDir_ = (root_.path() / "agent").string();

  fs::path state() const { return root_.path() / "agent/state"; }
  void registry(const std::string& sessionsJson) {
    fs::create_directories(state());
    write_file(state() / "pi-sessions.json", R"({"version":1,"sessions":)" + sessionsJson + "}");
  }
  void endpoint(const std::string& id, const std::string& body) {
    fs::path dir = LocalSessions::inboxDirectory(id, agentDir_);
    fs::create_directories(dir);
    write_file(dir / "endpoint.json", body);
  }
  std::vector<json::object> messages(const std::string& id) {
    std::vector<json::object> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(LocalSessions::inboxDirectory(id, agentDir_) / "messages", ec))
      out.push_back(json::parse(read_file(e.path())).as_object());
    return out;
  }
  ToolResult run(const std::string& name, const std::string& args, std::optional<std::string> session = std::nullopt,
                 const std::string& title = "Deploy Staging Site") {
    return EngineTools::executeTool(name, args, "", session, title, agentDir_);
  }
};

TEST_F(LocalSessionsTest, RootsInboxesAndOnlineTest) {
  EXPECT_EQ(LocalSessions::piStateRoot(std::string()), fs::path(::getpwuid(::getuid())->pw_dir) / ".pi/agent/state");
  EXPECT_EQ(LocalSessions::piStateRoot(agentDir_), state());
  // Any id becomes one 64-digit folder name; "abc" has a well-known digest.
  EXPECT_EQ(LocalSessions::inboxDirectory("abc", agentDir_),
            state() / "session-inbox/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const char* id : {"a/b c", "../..", "セッション"})
    EXPECT_EQ(LocalSessions::inboxDirectory(id, agentDir_).filename().string().size(), 64u) << id;

  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const struct {
    const char* name;
    std::string endpoint;
    bool online;
  } kCases[] = {
      {"own process under process.pid", R"({"process":{"pid":)" + std::to_string(::getpid()) + "}}", true},
      {"top-level pid", R"({"pid":)" + std::to_string(::getpid()) + "}", true},
      {"owner.pid", R"({"owner":{"pid":)" + std::to_string(::getpid()) + "}}", true},
      {"another user's process (init)", R"({"pid":1})", true},
      {"a string process.pid falls through to pid", R"({"process":{"pid":"1"},"pid":1})", true},
      {"pid 0", R"({"pid":0})", false},
      {"negative pid", R"({"pid":-4})", false},
      {"pid as a string", R"({"pid":"1"})", false},
      {"exited process", R"({"pid":)" + std::to_string(dead) + "}", false},
      {"not an object", "[1]", false},
      {"not JSON", "pid=1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    endpoint("s1", c.endpoint);
    EXPECT_EQ(LocalSessions::isSessionOnline("s1", agentDir_), c.online);
  }
  EXPECT_FALSE(LocalSessions::isSessionOnline("no-endpoint", agentDir_));
}

TEST_F(LocalSessionsTest, RegistryListingAndSlugLookup) {
  // A registry whose "sessions" holds a non-object is no registry at all.
  registry(R"({"a":{"slug":"alpha"},"b":3})");
  EXPECT_TRUE(LocalSessions::loadSessionRegistry(agentDir_).empty());
  registry("[]");
  EXPECT_TRUE(LocalSessions::loadSessionRegistry(agentDir_).empty());

  registry(R"({"S-2":{"slug":"beta","cwd":"/w/b","name":"Beta tab","runtime":"agy"},
               "S-1":{"slug":"Alpha","cwd":"/w/a","title":"Alpha tab"},
               "S-3":{"cwd":"/w/c"}})");
  endpoint("S-2", R"({"pid":)" + std::to_string(::getpid()) + "}");
  const struct {
    const char* needle;
    std::optional<std::pair<std::string, std::string>> found;
  } kLookups[] = {
      {" alpha ", std::pair<std::string, std::string>{"S-1", "Alpha"}},
      {"ALPHA", std::pair<std::string, std::string>{"S-1", "Alpha"}},
      {"s-3", std::pair<std::string, std::string>{"S-3", "S-3"}},
      {"s-2", std::pair<std::string, std::string>{"S-2", "beta"}},
      {"gamma", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& c : kLookups) EXPECT_EQ(LocalSessions::resolveSessionBySlug(c.needle, agentDir_), c.found) << c.needle;

  // Sorted by slug (byte order, "" first); titles fall back to names; runtime to "pi".
  auto listed = run("sessions_list", "not json");
  EXPECT_FALSE(listed.isError);
  EXPECT_EQ(json::serialize(parsed(listed.text)),
            R"({"local":[)"
            R"({"cwd":"/w/c","online":false,"runtime":"pi","session_id":"S-3","slug":"","title":""},)"
            R"({"cwd":"/w/a","online":false,"runtime":"pi","session_id":"S-1","slug":"Alpha","title":"Alpha tab"},)"
            R"({"cwd":"/w/b","online":true,"runtime":"agy","session_id":"S-2","slug":"beta","title":"Beta tab"}]})");
  listed = run("sessions_list", R"({"online_only":true})");
  EXPECT_EQ(parsed(listed.text).at("local").as_array().size(), 1u);
  EXPECT_EQ(parsed(run("sessions_list", R"({"online_only":"yes"})").text).at("local").as_array().size(), 3u);
}

TEST_F(LocalSessionsTest, SendReplyAndDrain) {
  registry(R"({"S-1":{"slug":"alpha"},"S-2":{"slug":"beta"}})");
  const struct {
    const char* name;
    std::string args;
    std::optional<std::string> session;
    std::string title;
    std::string error;  // empty: sent
    std::string fromSessionId, fromSlug, delivery, purpose;
  } kSends[] = {
      {"title made a slug", R"({"slug":" Alpha ","message":"  hello  "})", "S-2", "Deploy Staging Site", "", "S-2",
       "deploy-staging-site", "followUp", "information"},
      {"long title cut to 32", R"({"slug":"alpha","message":"x","delivery":"later","purpose":"status"})", "S-2",
       std::string(40, 'A'), "", "S-2", std::string(32, 'a'), "later", "status"},
      {"no session, no title", R"({"slug":"alpha","message":"x"})", std::nullopt, "", "",
       "velinto-" + std::to_string(::getpid()), "velinto-session", "followUp", "information"},
      {"blank message", R"({"slug":"alpha","message":" \n "})", "S-2", "t", "session_send requires slug and message.", "", "", "", ""},
      {"slug not a string", R"({"slug":5,"message":"x"})", "S-2", "t", "session_send requires slug and message.", "", "", "", ""},
      {"unknown slug", R"({"slug":" gamma ","message":"x"})", "S-2", "t", "No local session owns slug 'gamma'.", "", "", "", ""},
  };
  for (const auto& c : kSends) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LocalSessions::inboxDirectory("S-1", agentDir_));
    ToolResult r = run("session_send", c.args, c.session, c.title);
    if (!c.error.empty()) {
      EXPECT_EQ(r.text, c.error);
      EXPECT_TRUE(r.isError);
      EXPECT_TRUE(messages("S-1").empty());
      continue;
    }
    ASSERT_FALSE(r.isError) << r.text;
    auto files = messages("S-1");
    ASSERT_EQ(files.size(), 1u);
    json::object answer = parsed(r.text).as_object();
    EXPECT_EQ(answer.at("online"), false);
    answer.erase("online");
    EXPECT_EQ(answer, files[0]);  // the file is the answer without "online"
    EXPECT_EQ(files[0].size(), 12u);
    EXPECT_EQ(files[0].at("fromSessionId").as_string(), c.fromSessionId);
    EXPECT_EQ(files[0].at("fromSlug").as_string(), c.fromSlug);
    EXPECT_EQ(files[0].at("targetSessionId").as_string(), "S-1");
    EXPECT_EQ(files[0].at("targetSlug").as_string(), "alpha");
    EXPECT_EQ(files[0].at("delivery").as_string(), c.delivery);
    EXPECT_EQ(files[0].at("purpose").as_string(), c.purpose);
    EXPECT_EQ(files[0].at("state").as_string(), "queued");
    EXPECT_EQ(files[0].at("id"), files[0].at("requestId"));
  }

  // S-2 sends to alpha; alpha's session replies by message id.
  fs::remove_all(LocalSessions::inboxDirectory("S-1", agentDir_));
  const std::string sent = run("session_send", R"({"slug":"alpha","message":"ship it?"})", "S-2", "Beta Tab").text;
  const std::string id(parsed(sent).at("id").as_string());
  const struct {
    const char* name;
    std::string args;
    std::optional<std::string> session;
    std::string error;
  } kReplies[] = {
      {"no message", R"({"message_id":")" + id + R"("})", "S-1", "session_reply requires message_id and message."},
      {"no owner", R"({"message_id":")" + id + R"(","message":"ok"})", std::nullopt,
       "session_reply requires session_id when no active session ID is bound."},
      {"unknown owner slug used as an id", R"({"message_id":")" + id + R"(","message":"ok","session_id":"nobody"})", "S-1",
       "Incoming message '" + id + "' not found in session inbox."},
      {"path in the id", R"({"message_id":"../../S-2","message":"ok"})", "S-1",
       "Incoming message '../../S-2' not found in session inbox."},
      {"dot-dot", R"({"message_id":"..","message":"ok"})", "S-1", "Incoming message '..' not found in session inbox."},
      {"by owner slug", R"({"message_id":" )" + id + R"( ","message":" yes ","session_id":"ALPHA"})", std::nullopt, ""},
  };
  for (const auto& c : kReplies) {
    SCOPED_TRACE(c.name);
    ToolResult r = run("session_reply", c.args, c.session);
    if (!c.error.empty()) {
      EXPECT_EQ(r.text, c.error);
      EXPECT_TRUE(r.isError);
      continue;
    }
    ASSERT_FALSE(r.isError) << r.text;
    auto back = messages("S-2");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(read_file(LocalSessions::inboxDirectory("S-2", agentDir_) / "messages" /
                        (std::string(back[0].at("id").as_string()) + ".json")),
              r.text);  // the answer is the file's text
    EXPECT_EQ(back[0].size(), 13u);
    EXPECT_EQ(back[0].at("replyTo").as_string(), id);
    EXPECT_EQ(back[0].at("requestId").as_string(), id);
    EXPECT_EQ(back[0].at("fromSessionId").as_string(), "S-1");
    EXPECT_EQ(back[0].at("fromSlug").as_string(), "alpha");
    EXPECT_EQ(back[0].at("targetSlug").as_string(), "beta-tab");
    EXPECT_EQ(back[0].at("text").as_string(), "yes");
  }
  EXPECT_EQ(messages("S-1").at(0).at("state").as_string(), "queued");  // the incoming one is left alone

  // The drain: oldest first, blank texts delivered without a line, others untouched.
  const fs::path inbox = LocalSessions::inboxDirectory("S-9", agentDir_) / "messages";
  EXPECT_EQ(LocalSessions::drainQueuedInboxMessages("S-9", agentDir_), std::nullopt);
  EXPECT_FALSE(fs::exists(inbox));  // nothing created
  fs::create_directories(inbox);
  write_file(inbox / "m3.json", R"({"id":"m3","fromSlug":"c","text":"third","createdAt":300,"state":"queued"})");
  write_file(inbox / "m1.json", R"({"fromSessionId":"S-7","text":" first ","createdAt":100,"state":"queued"})");
  write_file(inbox / "m2.json", R"({"id":"m2","text":"second","createdAt":200,"state":"queued"})");
  write_file(inbox / "m4.json", R"({"id":"m4","fromSlug":"d","text":"  ","createdAt":50,"state":"queued"})");
  write_file(inbox / "m5.json", R"({"id":"m5","text":"old","createdAt":1,"state":"delivered"})");
  write_file(inbox / "m6.txt", R"({"id":"m6","text":"not a message","state":"queued"})");
  write_file(inbox / ".m7.json", R"({"id":"m7","text":"hidden","state":"queued"})");
  write_file(inbox / "m8.json", "{broken");
  EXPECT_EQ(LocalSessions::drainQueuedInboxMessages("S-9", agentDir_),
            "<incoming_session_messages>\n"
            "- [message_id=m1 from=@S-7] first\n"
            "- [message_id=m2 from=@peer] second\n"
            "- [message_id=m3 from=@c] third\n"
            "</incoming_session_messages>");
  for (const char* name : {"m1.json", "m2.json", "m3.json", "m4.json"}) {
    auto m = json::parse(read_file(inbox / name)).as_object();
    EXPECT_EQ(m.at("state").as_string(), "delivered") << name;
    EXPECT_TRUE(m.at("deliveredAt").is_int64()) << name;
  }
  EXPECT_EQ(read_file(inbox / "m5.json"), R"({"id":"m5","text":"old","createdAt":1,"state":"delivered"})");
  EXPECT_EQ(read_file(inbox / "m8.json"), "{broken");
  EXPECT_EQ(LocalSessions::drainQueuedInboxMessages("S-9", agentDir_), std::nullopt);
  EXPECT_EQ(LocalSessions::drainQueuedInboxMessages("", agentDir_), std::nullopt);
}

// brisel through the recording wrapper beside this test, on a store under a fresh HOME.
class EngineToolsBrisel : public ::testing::Test {
 protected:
  EngineToolsBrisel() {
    fs::create_directories(workspace_);
    fs::create_directories(home_ / ".pi/agent/brisel");
  }
  std::vector<Args> calls() {
    std::vector<Args> out(1);
    std::stringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    out.pop_back();
    fs::remove(log_);
    return out;
  }
  ToolResult run(const std::string& name, const std::string& args, const std::string& cwd) {
    return EngineTools::executeTool(name, args, cwd, std::nullopt, "t");
  }
  base::testing::ScopedTempDir root_{"engine-tools"};
  fs::path home_ = fs::canonical(root_.path()) / "home";
  fs::path workspace_ = home_ / "repo";
  fs::path log_ = root_.path() / "brisel.log";
  base::testing::ScopedEnv homeEnv_{"HOME", home_.string()};
  base::testing::ScopedEnv agentEnv_{"PI_CODING_AGENT_DIR", (home_ / ".pi/agent").string()};
  base::testing::ScopedEnv logEnv_{"FAKE_BRISEL_LOG", log_.string()};
  std::string user_ = ::getpwuid(::getuid())->pw_name;
};

TEST_F(EngineToolsBrisel, MemoryAndSessionSearchRunTheEngine) {
  const std::string ws = workspace_.string();
  const struct {
    const char* name;
    const char* tool;
    std::string args;
    Args want;
  } kRuns[] = {
      {"project target, trimmed", "memory_add", R"({"target":" project ","body":" alpha presets "})",
       {"remember", "brisel://project/repo", "alpha presets", "--json"}},
      {"user target", "memory_add", R"({"target":"user","body":"alpha tabs"})",
       {"remember", "brisel://user/" + user_, "alpha tabs", "--json"}},
      {"capitalised scope is global", "memory_add", R"({"target":"Project","body":"alpha jobs"})",
       {"remember", "brisel://memory/global", "alpha jobs", "--json"}},
      {"URI kept", "memory_add", R"({"target":"brisel://memory/global","body":"alpha hosts"})",
       {"remember", "brisel://memory/global", "alpha hosts", "--json"}},
      {"limit clamped down", "memory_search", R"({"query":" alpha ","limit":200})",
       {"recall", "--query", "alpha", "--limit", "50", "--json"}},
      {"limit clamped up", "memory_search", R"({"query":"alpha","limit":-5})",
       {"recall", "--query", "alpha", "--limit", "1", "--json"}},
      {"limit as a string", "memory_search", R"({"query":"alpha","limit":"7"})",
       {"recall", "--query", "alpha", "--limit", "12", "--json"}},
      {"URI as the scope", "memory_search", R"({"query":"brisel://memory/global"})",
       {"recall", "brisel://memory/global", "--limit", "12", "--json"}},
      {"session search", "session_search", R"({"query":"alpha","limit":200})",
       {"session", "search", "alpha", "--limit", "30", "--json"}},
  };
  for (const auto& c : kRuns) {
    SCOPED_TRACE(c.name);
    ToolResult r = run(c.tool, c.args, ws);
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(calls(), std::vector<Args>{c.want});
  }
  // What the engine stored is found again, and its own JSON is passed through.
  ToolResult found = run("memory_search", R"({"query":"alpha"})", ws);
  const json::array hits = parsed(found.text).as_array();
  EXPECT_EQ(hits.size(), 4u) << found.text;
  found = run("memory_search", R"({"query":"brisel://project/repo"})", ws);
  EXPECT_NE(found.text.find("alpha presets"), std::string::npos) << found.text;
  calls();

  // Missing texts answer before anything runs.
  const struct {
    const char* tool;
    const char* args;
    const char* text;
  } kRefused[] = {
      {"memory_search", R"({"query":" \n"})", "memory_search requires query."},
      {"memory_add", R"({"target":"user"})", "memory_add requires target and body."},
      {"session_search", "[1,2]", "session_search requires query."},
      {"skill_find", "{}", "skill_find requires a non-empty query."},
      {"skill_get", R"({"uri":5})", "skill_get requires uri."},
  };
  for (const auto& c : kRefused) {
    EXPECT_EQ(run(c.tool, c.args, ws).text, c.text);
    EXPECT_TRUE(calls().empty()) << c.tool;
  }
  // A failing run is the tool's failure, even with JSON printed (the engine refuses a
  // malformed URI).
  ToolResult failed = run("memory_add", R"({"target":"brisel://","body":"x"})", ws);
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.text.rfind("memory_add failed: ", 0), 0u) << failed.text;
}

TEST_F(EngineToolsBrisel, SkillToolsSendTheirRequestDocuments) {
  // The wrapper answers "skills context" with a handle and the skill verbs with this file.
  const fs::path reply = root_.path() / "skills-reply.json";
  write_file(reply, R"({"ok":true,"request_id":"@REQUEST_ID@"})" "\n");
  base::testing::ScopedEnv skills("FAKE_BRISEL_SKILLS", reply.string());
  const std::string handle = (root_.path() / "context-handle").string();
  const std::string ws = workspace_.string();

  // (tool, arguments, verb, the request without its id)
  const struct {
    const char* name;
    const char* tool;
    const char* args;
    const char* verb;
    const char* request;
  } kCases[] = {
      {"defaults", "skill_find", R"({"query":" build "})", "find",
       R"({"schema_version":1,"query":"build","mode":"keywords","limit":20})"},
      {"semantic, limit 0", "skill_find", R"({"query":"b","mode":"semantic","limit":0})", "find",
       R"({"schema_version":1,"query":"b","mode":"semantic","limit":1})"},
      {"Semantic is not a mode, limit 1000", "skill_find", R"({"query":"b","mode":"Semantic","limit":1000})", "find",
       R"({"schema_version":1,"query":"b","mode":"keywords","limit":100})"},
      {"definition by default, blank revision left out", "skill_get", R"({"uri":"brisel://skills/a","revision":" "})",
       "get", R"({"schema_version":1,"selector":{"uri":"brisel://skills/a"},"view":"definition"})"},
      {"file without a path reads the definition", "skill_get", R"({"uri":"brisel://skills/a","view":"file"})", "get",
       R"({"schema_version":1,"selector":{"uri":"brisel://skills/a"},"view":"definition"})"},
      {"file with a path", "skill_get", R"({"uri":"brisel://skills/a","view":"file","path":" a.md ","revision":"r2"})",
       "file", R"({"schema_version":1,"selector":{"uri":"brisel://skills/a","revision":"r2"},"path":"a.md"})"},
      {"summary", "skill_get", R"({"uri":"brisel://skills/a","view":"summary"})", "get",
       R"({"schema_version":1,"selector":{"uri":"brisel://skills/a"},"view":"summary"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolResult r = run(c.tool, c.args, ws);
    ASSERT_FALSE(r.isError) << r.text;
    auto logged = calls();
    ASSERT_EQ(logged.size(), 3u);  // the context run, the verb run, the request read
    EXPECT_EQ(logged[0], (Args{"skills", "context", "--cwd", ws, "--json"}));
    EXPECT_EQ(logged[1], (Args{"skills", c.verb, "--request-json", "-", "--json", "--context-file", handle}));
    json::object request = parsed(logged[2].at(0)).as_object();
    const std::string id(request.at("request_id").as_string());
    auto uuid = base::Uuid::parse(id);
    ASSERT_TRUE(bool(uuid));
    EXPECT_EQ(id, uuid->str_upper());
    EXPECT_EQ(r.text, R"({"ok":true,"request_id":")" + id + "\"}\n");  // passed through unchanged
    request.erase("request_id");
    EXPECT_EQ(request, parsed(c.request).as_object());
  }
  base::testing::ScopedEnv failing("FAKE_BRISEL_SKILLS_STATUS", "1");
  ToolResult r = run("skill_find", R"({"query":"x"})", ws);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text.rfind("skill_find failed: ", 0), 0u) << r.text;
}

}  // namespace
}  // namespace velinto::control::testing
