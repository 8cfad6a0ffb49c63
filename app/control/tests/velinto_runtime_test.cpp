// The app's velinto-rt client against the real velinto-rt on a fresh agent folder, and,
// for the answers the real program does not give on demand, through the wrapper beside
// this test printing a prepared reply.
#include "app/command/command_failure.hpp"
#include "app/control/engine_tools.hpp"
#include "app/control/local_sessions.hpp"
#include "app/control/velinto_runtime.hpp"
#include "base/tests/test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace velinto::control::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::write_file;
namespace RT = VelintoRuntime;
using namespace std::string_literals;

class VelintoRuntimeClient : public ::testing::Test {
 protected:
  VelintoRuntimeClient() { fs::create_directories(work_); }
  // Makes the wrapper print `reply` and exit with `status`.
  void reply(const std::string& text, int status = 0) {
    write_file(replyFile_, text);
    replyEnv_.emplace("FAKE_VELINTO_RT_REPLY", replyFile_.string());
    statusEnv_.emplace("FAKE_VELINTO_RT_STATUS", std::to_string(status));
  }
  std::vector<std::string> lastCall() {
    std::vector<std::vector<std::string>> calls(1);
    std::stringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") calls.emplace_back();
      else calls.back().push_back(line);
    }
    fs::remove(log_);
    return calls.size() >= 2 ? calls[calls.size() - 2] : std::vector<std::string>{};
  }
  // The failure an operation throws, as "code: message".
  template <typename F>
  std::string failure(F&& operation) {
    try {
      operation();
    } catch (const RT::Failure& f) {
      return f.code + ": " + f.what();
    }
    return "no failure";
  }

  base::testing::ScopedTempDir root_{"velinto-rt-client"};
  fs::path home_ = fs::canonical(root_.path());
  fs::path agent_ = home_ / ".pi/agent";
  fs::path work_ = home_ / "w";
  fs::path log_ = home_ / "rt.log";
  fs::path replyFile_ = home_ / "reply.json";
  ScopedEnv homeEnv_{"HOME", home_.string()};
  ScopedEnv agentEnv_{"PI_CODING_AGENT_DIR", agent_.string()};
  ScopedEnv logEnv_{"FAKE_VELINTO_RT_LOG", log_.string()};
  std::optional<ScopedEnv> replyEnv_, statusEnv_;
};

TEST_F(VelintoRuntimeClient, ThreadsAndWorkLedgersThroughTheRealRuntime) {
  ASSERT_TRUE(RT::executable());
  const auto [thread, epoch] = RT::thread("codex", "sess-1", work_.string(), agent_.string());
  EXPECT_EQ(lastCall(), (std::vector<std::string>{"thread", "resolve", "--harness", "codex", "--session", "sess-1",
                                                   "--ensure", "--cwd", work_.string()}));
  EXPECT_EQ(thread, "sess-1");
  EXPECT_EQ(epoch, 1);
  EXPECT_EQ(RT::ledger("sess-1", agent_.string()), std::nullopt);  // no work yet, no ledger file
  EXPECT_TRUE(RT::exportWork("sess-1", agent_.string()).empty());

  // Raw calls reach every verb; a goal gives the thread a ledger.
  json::object created = RT::call({"work", "apply", "sess-1", "create_goal", R"({"objective":"ship the client"})"},
                                  agent_.string(), 20);
  EXPECT_EQ(created.at("ok"), true);
  auto ledger = RT::ledger("sess-1", agent_.string());
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->first, "sess-1");
  EXPECT_EQ(ledger->second, agent_ / "state/work/sess-1.jsonl");
  auto entries = RT::exportWork("sess-1", agent_.string());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("customType"), "kestrum.work.v1");

  // The ledger moves to another thread.
  RT::thread("claude", "sess-2", work_.string(), agent_.string());
  RT::importWork("sess-2", ledger->second, agent_.string());
  EXPECT_EQ(RT::exportWork("sess-2", agent_.string()).size(), 1u);

  // velinto-rt's own refusals carry its code and sentence.
  EXPECT_EQ(failure([&] { RT::undo({"sess-2", "steady", 7, agent_.string()}); }).rfind("stale_lease_epoch: ", 0), 0u);
  EXPECT_EQ(lastCall(), (std::vector<std::string>{"thread", "undo", "sess-2", "--epoch", "7"}));
  EXPECT_EQ(failure([&] { RT::undo({"nothread", "x", 1, agent_.string()}); }), "thread_not_found: no thread nothread");

  // Peer mail never fails, whatever the runtime answers.
  RT::pullPeerMail("sess-1", agent_.string());
  EXPECT_EQ(lastCall(), (std::vector<std::string>{"inbox", "pull", "sess-1", "--pid", std::to_string(::getpid())}));
}

// The messaging tools and velinto-rt share the inboxes: a message velinto-rt sends is
// drained by the app, and the app's reply is listed by velinto-rt.
TEST_F(VelintoRuntimeClient, MessagesCrossBetweenTheRuntimeAndTheApp) {
  RT::thread("codex", "sess-1", work_.string(), agent_.string());
  RT::thread("claude", "sess-2", work_.string(), agent_.string());
  const std::string slug1(RT::call({"thread", "show", "sess-1"}, agent_.string(), 20).at("slug").as_string());
  const std::string slug2(RT::call({"thread", "show", "sess-2"}, agent_.string(), 20).at("slug").as_string());

  json::object sent = RT::call({"inbox", "send", slug1, "is the build green?", "--from", "sess-2"}, agent_.string(), 20);
  const std::string id(sent.at("id").as_string());
  EXPECT_EQ(LocalSessions::drainQueuedInboxMessages("sess-1", agent_.string()),
            "<incoming_session_messages>\n- [message_id=" + id + " from=@" + slug2 +
                "] is the build green?\n</incoming_session_messages>");

  ToolResult replied = EngineTools::executeTool("session_reply", R"({"message_id":")" + id + R"(","message":"yes"})",
                                                "", "sess-1", "t", agent_.string());
  ASSERT_FALSE(replied.isError) << replied.text;
  json::object listed = RT::call({"inbox", "list", "sess-2"}, agent_.string(), 20);
  const auto& messages = listed.at("messages").as_array();
  ASSERT_EQ(messages.size(), 1u) << json::serialize(listed);
  EXPECT_NE(json::serialize(messages[0]).find("\"yes\""), std::string::npos) << json::serialize(messages[0]);

  // session_send by slug reaches velinto-rt's view of the other session's inbox.
  ToolResult toOne = EngineTools::executeTool("session_send", R"({"slug":")" + slug1 + R"(","message":"thanks"})", "",
                                              "sess-2", "Claude tab", agent_.string());
  ASSERT_FALSE(toOne.isError) << toOne.text;
  listed = RT::call({"inbox", "list", "sess-1"}, agent_.string(), 20);
  EXPECT_NE(json::serialize(listed).find("thanks"), std::string::npos) << json::serialize(listed);
  json::object sessions = RT::call({"inbox", "sessions"}, agent_.string(), 20);
  const std::string local = EngineTools::executeTool("sessions_list", "{}", "", std::nullopt, "", agent_.string()).text;
  for (const auto& s : sessions.at("sessions").as_array())
    EXPECT_NE(local.find(std::string(s.at("slug").as_string())), std::string::npos) << local;
}

TEST_F(VelintoRuntimeClient, AnswersAndFailures) {
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::vector<std::string> arguments;
    std::string failure;  // empty: success
  } kCases[] = {
      {"ok true", R"({"ok":true,"x":1})", 0, {"status"}, ""},
      {"no ok", R"({"x":1})", 0, {"status"}, ""},
      {"ok as a text", R"({"ok":"false"})", 0, {"status"}, ""},
      {"reported failure", R"({"ok":false,"error":{"code":"invalid_thread","message":"Thread t is gone."}})", 1,
       {"thread", "show", "t"}, "invalid_thread: Thread t is gone."},
      {"failure without an error object", R"({"ok":false})", 1, {"thread", "show", "t"},
       "error: velinto-rt thread show failed."},
      {"not JSON, one argument", "hello", 0, {"status"}, "output: velinto-rt status gave no JSON."},
      {"an array", "[1]", 0, {"work", "export", "t", "x"}, "output: velinto-rt work export gave no JSON."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reply(c.reply, c.status);
    EXPECT_EQ(failure([&] { RT::call(c.arguments, std::nullopt, 10); }), c.failure.empty() ? "no failure" : c.failure);
  }
  // Any other exit status is the command runner's failure, unchanged.
  reply(R"({"ok":true})", 2);
  EXPECT_THROW(RT::call({"status"}, std::nullopt, 10), command::CommandExitFailure);

  reply(R"({"ok":true,"thread_id":"t"})");
  EXPECT_EQ(failure([&] { RT::thread("codex", "s-9", "/w", std::nullopt); }),
            "output: velinto-rt returned no thread for s-9.");
  reply(R"({"ok":true,"entries":{"a":1}})");
  EXPECT_TRUE(RT::exportWork("t", std::nullopt).empty());

  reply(R"({"ok":true,"results":[{"error":{"code":"cli_missing","message":"Codex is not installed."}},{}]})");
  EXPECT_EQ(failure([&] { RT::setInstalled(true, "codex"); }), "cli_missing: Codex is not installed.");
  EXPECT_EQ(lastCall(), (std::vector<std::string>{"install", "codex"}));
  reply(R"({"ok":true,"results":[{"error":{}}]})");
  EXPECT_EQ(failure([&] { RT::setInstalled(false, "cursor"); }), "error: velinto-rt could not change cursor.");
  EXPECT_EQ(lastCall(), (std::vector<std::string>{"uninstall", "cursor"}));
  reply(R"({"ok":true,"results":[{},{"error":{"code":"x"}}]})");  // only the first result counts
  EXPECT_EQ(failure([&] { RT::setInstalled(true, "pi"); }), "no failure");
  reply(R"({"ok":false})", 1);
  RT::syncInstallations();  // logged, never thrown
  EXPECT_EQ(lastCall(), (std::vector<std::string>{"sync"}));
}

TEST_F(VelintoRuntimeClient, InstallationsAreReadFromTheStatus) {
  reply(R"({"ok":true,"harnesses":[
    {"harness":"claude","cli":"/usr/bin/claude","cli_version":"2.1","installed":true,"current":true,
     "contract_drift":{"event":"PreToolUse","problem":"matcher changed"},"needs_pi_kestrum":false},
    {"harness":"codex","cli":null,"installed":"yes"},
    {"harness":"agy","contract_drift":{}},
    {"cli":false,"needs_pi_kestrum":true}]})");
  const auto list = RT::installations();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (RT::Installation{"claude", true, "2.1", true, true, "PreToolUse: matcher changed", false}));
  EXPECT_EQ(list[1], (RT::Installation{"codex", false, std::nullopt, false, false, std::nullopt, false}));
  EXPECT_EQ(list[2], (RT::Installation{"agy", false, std::nullopt, false, false, "hook: changed", false}));
  EXPECT_EQ(list[3], (RT::Installation{"", true, std::nullopt, false, false, std::nullopt, true}));
  const struct {
    const char* harness;
    const char* display;
  } kNames[] = {{"claude", "Claude Code"}, {"codex", "Codex"}, {"cursor", "Cursor"}, {"agy", "Antigravity"}, {"pi", "Pi"}, {"grok", "grok"}};
  for (const auto& n : kNames) {
    RT::Installation i;
    i.harness = n.harness;
    EXPECT_EQ(i.displayName(), n.display);
  }
  for (const char* empty : {R"({"ok":true,"harnesses":[]})", R"({"ok":true})", R"({"ok":true,"harnesses":[1,{}]})"}) {
    reply(empty);
    EXPECT_TRUE(RT::installations().empty()) << empty;
  }
}

TEST_F(VelintoRuntimeClient, LedgerAndPlugInLookUps) {
  // A backend session maps to its thread through the registry; an unmapped key is itself.
  fs::create_directories(agent_ / "state/work");
  write_file(agent_ / "state/pi-sessions.json", R"({"version":1,
    "sessions":{"T-1":{"slug":"calm-otter"}},
    "backends":{"codex:abc":{"thread_id":"T-1"},"self":{"thread_id":"self"},"lost":{"thread_id":"T-9"}}})");
  write_file(agent_ / "state/work/T-1.jsonl", "{}\n");
  write_file(agent_ / "state/work/self.jsonl", "{}\n");
  EXPECT_EQ(RT::ledger("codex:abc", agent_.string()), std::pair("T-1"s, agent_ / "state/work/T-1.jsonl"));
  EXPECT_EQ(RT::ledger("self", agent_.string()), std::pair("self"s, agent_ / "state/work/self.jsonl"));
  EXPECT_EQ(RT::ledger("lost", agent_.string()), std::nullopt);

  const struct {
    const char* kind;
    const char* name;
  } kHarness[] = {{"antigravity", "agy"}, {"claude", "claude"}, {"codex", "codex"}, {"opencode", "opencode"}};
  for (const auto& h : kHarness) EXPECT_EQ(RT::harness(h.kind), h.name);

  const fs::path installs = agent_ / "state/velinto-rt/installs";
  fs::create_directories(installs);
  for (const char* name : {"claude", "pi", "cursor", "agy"}) write_file(installs / (std::string(name) + ".json"), "{}");
  const fs::path cursorCopy = home_ / ".cursor/plugins/local/kestrum/libexec/velinto-rt";
  fs::create_directories(cursorCopy.parent_path());
  write_file(cursorCopy, "#!/bin/sh\n");
  const fs::path agyCopy = home_ / ".gemini/config/plugins/kestrum-runtime/libexec/velinto-rt";
  fs::create_directories(agyCopy.parent_path());
  write_file(agyCopy, "#!/bin/sh\n");
  ::chmod(agyCopy.c_str(), 0755);
  const struct {
    const char* kind;
    bool installed;
  } kPlugIns[] = {
      {"claude", true},       // the marker suffices
      {"codex", false},       // no marker
      {"pi", false},          // never a plug-in, marker or not
      {"cursor", false},      // its copy is not executable
      {"antigravity", true},  // marker and an executable copy
  };
  for (const auto& p : kPlugIns) EXPECT_EQ(RT::pluginInstalled(p.kind, home_), p.installed) << p.kind;
}

}  // namespace
}  // namespace velinto::control::testing
