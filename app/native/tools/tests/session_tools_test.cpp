// The session registry reader, the inbox and its lock, and the four session tools, with
// the real velinto-rt writing the registry and reading and writing the same inboxes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/command/command_failure.hpp"
#include "base/process.hpp"
#include "runtime/lock.hpp"
#include "session_inbox.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;
using base::testing::read_file;
using base::testing::write_file;

class NativeToolsSessions : public ToolsTest {
 protected:
  NativeToolsSessions() {
    agent_ = home_ / ".pi/agent";
    context_.agentDir = agent_.string();
  }
  // velinto-rt run in the same agent folder; its JSON answer.
  kc::Json rt(std::vector<std::string> args) {
    args.insert(args.begin(), (fs::path(VELINTO_BIN_DIR) / "velinto-rt").string());
    auto child = base::process::spawn({.argv = args, .env_set = {{"PI_CODING_AGENT_DIR", agent_.string()}}});
    if (!child) throw std::runtime_error(child.error().message);
    std::string out;
    auto status = child->communicate([&](base::process::Stream s, std::string_view piece) {
      if (s == base::process::Stream::out) out += piece;
    }, std::chrono::seconds(20));
    EXPECT_TRUE(status && status->exited()) << out;
    return parsed(out);
  }
  // Registers a session with velinto-rt and returns its slug.
  std::string registerSession(const std::string& id) {
    kc::Json answer = rt({"thread", "resolve", "--harness", "pi", "--session", id, "--ensure", "--cwd", workspace_.string()});
    return answer.find("slug")->text;
  }
  void writeRegistry(const std::string& sessions) {
    fs::create_directories(agent_ / "state");
    write_file(agent_ / "state/pi-sessions.json", R"({"version":1,"updated_at":null,"sessions":)" + sessions + "}");
  }
  std::string registryPath() { return (agent_ / "state/pi-sessions.json").string(); }
  fs::path agent_;
};

std::string entry(const std::string& slug, const std::string& extra = "", const std::string& updated = "2026-01-01") {
  return R"({"slug":")" + slug + R"(","slug_source":"derived","cwd":"/w","created_at":"x","updated_at":")" + updated +
         R"(","name":null,"zuzi":null)" + extra + "}";
}

TEST_F(NativeToolsSessions, SlugRule) {
  const struct {
    const char* slug;
    bool valid;
  } kCases[] = {{"alpha-beta", true},  {"red-fox-7", true},   {"a-b-c-d", true},    {"alpha", false},
                {"a-b-c-d-e", false},  {"Alpha-beta", false}, {"alpha--beta", false}, {"alpha-beta-", false},
                {"-alpha-beta", false}, {"caf\xc3\xa9-bar", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(NSR::validSlug(c.slug), c.valid);
  }
}

TEST_F(NativeToolsSessions, ResolutionChecksEveryEntry) {
  EXPECT_EQ(run("session_messages", R"({"slug":"red-fox"})"), "error: No session owns slug red-fox.");
  const std::string root = "error: Invalid session registry at " + registryPath() + ".";
  const std::string entryOf = "error: Invalid session registry entry ";
  const struct {
    const char* name;
    std::string document, want;
  } kCases[] = {
      {"version 1.0", R"({"version":1.0,"updated_at":null,"sessions":{"a1":)" + entry("red-fox") + "}}", "[]"},
      {"version 2", R"({"version":2,"updated_at":null,"sessions":{}})", root},
      {"version as text", R"({"version":"1","updated_at":null,"sessions":{}})", root},
      {"version true", R"({"version":true,"updated_at":null,"sessions":{}})", root},
      {"no updated_at", R"({"version":1,"sessions":{}})", root},
      {"sessions array", R"({"version":1,"updated_at":null,"sessions":[]})", root},
      {"session not an object", R"({"version":1,"updated_at":null,"sessions":{"a1":"x"}})", root},
      {"id with a leading hyphen", R"({"version":1,"updated_at":null,"sessions":{"-a":)" + entry("red-fox") + "}}",
       entryOf + "-a at " + registryPath() + "."},
      {"role a number", R"({"version":1,"updated_at":null,"sessions":{"a1":)" + entry("red-fox", R"(,"role":3)") + "}}",
       entryOf + "a1 at " + registryPath() + "."},
      {"empty binding", R"({"version":1,"updated_at":null,"sessions":{"a1":)" + entry("red-fox").replace(
                            entry("red-fox").find(R"("zuzi":null)"), 11, R"("zuzi":{})") + "}}",
       "error: Invalid session registry link a1 at " + registryPath() + "."},
      {"invalid other entry", R"({"version":1,"updated_at":null,"sessions":{"a1":)" + entry("red-fox") + R"(,"b.":)" +
                                  entry("blue-cat") + "}}",
       entryOf + "b. at " + registryPath() + "."},
      {"two owners", R"({"version":1,"updated_at":null,"sessions":{"b2":)" + entry("red-fox") + R"(,"a1":)" + entry("red-fox") + "}}",
       "error: Multiple sessions own slug red-fox: a1, b2. Rename an explicitly selected session to a unique slug."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(agent_ / "state");
    write_file(agent_ / "state/pi-sessions.json", c.document);
    EXPECT_EQ(run("session_messages", R"({"slug":"red-fox"})"), c.want);
  }
  EXPECT_EQ(run("session_messages", R"({"slug":"red-fox "})"), "error: No session owns slug red-fox .");
  EXPECT_EQ(run("session_messages", R"({"slug":""})"), "error: session_messages requires slug.");
}

TEST_F(NativeToolsSessions, ListNewestFirstCappedAndSearched) {
  EXPECT_EQ(run("sessions_list", "{}"), "[]");
  fs::create_directories(agent_ / "state");
  write_file(agent_ / "state/pi-sessions.json", "not json");
  EXPECT_EQ(run("sessions_list", "{}"), "[]");
  std::string sessions = "{";
  for (int i = 0; i < 31; ++i) {
    sessions += (i ? "," : "") + ("\"s" + std::to_string(i) + "\":") + entry("slug-n" + std::to_string(i), "", "2026-01-" + std::to_string(10 + i));
  }
  sessions += R"(,"Odd":{"slug":"blue-fox","name":"Blue Fox"}})";
  writeRegistry(sessions);
  kc::Json all = parsed(run("sessions_list", R"({"query":"   "})"));
  ASSERT_EQ(all.items.size(), 30u);
  EXPECT_EQ(all.items[0].find("sessionId")->text, "s30");
  EXPECT_EQ(all.items[0].find("name")->text, "slug-n30");
  EXPECT_EQ(all.items[29].find("sessionId")->text, "s1");
  kc::Json found = parsed(run("sessions_list", R"({"query":" ODD "})"));
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].find("name")->text, "Blue Fox");
  EXPECT_EQ(found.items[0].find("updatedAt")->text, "");
}

TEST_F(NativeToolsSessions, SendAndReplyInteroperateWithVelintoRt) {
  const std::string mySlug = registerSession("native-me");
  const std::string peerSlug = registerSession("rt-peer");
  context_.sessionId = "native-me";

  // session_send lands where velinto-rt reads its inbox.
  kc::Json sent = parsed(run("session_send", "{\"slug\":\" " + peerSlug + " \",\"text\":\"  please review  \",\"delivery\":\"Steer\","
                                                    "\"purpose\":\"question\",\"request_id\":\"rq-1\",\"await_result\":true}"));
  EXPECT_EQ(sent.find("text")->text, "please review");
  EXPECT_EQ(sent.find("delivery")->text, "followUp");
  EXPECT_EQ(sent.find("fromSlug")->text, mySlug);
  EXPECT_FALSE(sent.find("online")->is_true());
  const std::string id = sent.find("id")->text;
  kc::Json seen = rt({"inbox", "list", "rt-peer"});
  ASSERT_EQ(seen.find("messages")->items.size(), 1u);
  EXPECT_EQ(seen.find("messages")->items[0].find("id")->text, id);
  EXPECT_TRUE(fs::exists(NSR::sessionInboxPath("native-me", context_.agentDir) / "awaited" / (id + ".json")));
  // The same request again returns the first message and writes nothing.
  kc::Json again = parsed(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"other\",\"request_id\":\"rq-1\"}"));
  EXPECT_EQ(again.find("id")->text, id);
  EXPECT_EQ(again.find("text")->text, "please review");
  EXPECT_EQ(rt({"inbox", "list", "rt-peer"}).find("messages")->items.size(), 1u);

  // velinto-rt's message is read here and answered.
  kc::Json incoming = rt({"inbox", "send", mySlug, "need", "help", "--from", "rt-peer"});
  const std::string incomingId = incoming.find("id")->text;
  kc::Json mine = parsed(run("session_messages", "{\"slug\":\"" + mySlug + "\",\"message_id\":\"" + incomingId + "\"}"));
  ASSERT_EQ(mine.items.size(), 1u);
  EXPECT_EQ(mine.items[0].find("text")->text, "need help");
  std::string upper = incomingId;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  kc::Json reply = parsed(run("session_reply", "{\"message_id\":\"" + upper + "\",\"message\":\"done\",\"kind\":\"result\"}"));
  EXPECT_EQ(reply.find("replyTo")->text, incomingId);
  EXPECT_EQ(reply.find("targetSessionId")->text, "rt-peer");
  kc::Json peerInbox = rt({"inbox", "list", "rt-peer"});
  ASSERT_EQ(peerInbox.find("messages")->items.size(), 2u);

  const struct {
    const char* name;
    std::string tool, args, want;
  } kErrors[] = {
      {"own slug", "session_send", "{\"slug\":\"" + mySlug + "\",\"text\":\"x\"}",
       "error: Cannot route session_send to the current session's own inbox."},
      {"text empty, message ignored", "session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"\",\"message\":\"x\"}",
       "error: session_send requires non-empty text (<= 64 KB)."},
      {"bad request id", "session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"x\",\"request_id\":\"a/b\"}",
       "error: session_send request_id contains invalid characters."},
      {"unknown slug", "session_send", R"({"slug":"no-such","text":"x"})", "error: No session owns slug no-such."},
      {"hyphens only", "session_reply", R"({"message_id":"------------------------------------","text":"x"})",
       "error: Incoming message ------------------------------------ is absent from this session's inbox."},
      {"not a uuid", "session_reply", R"({"message_id":"xyz","text":"x"})", "error: session_reply message_id must be a valid UUID."},
  };
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.tool, c.args), c.want);
  }
  const std::string big(65537, 'x');
  EXPECT_EQ(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"" + big + "\"}"),
            "error: session_send requires non-empty text (<= 64 KB).");
  EXPECT_EQ(parsed(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"" + big.substr(1) + "\"}")).find("text")->text.size(),
            65536u);
  context_.sessionId.reset();
  EXPECT_EQ(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"x\"}"),
            "error: session_send requires an active native session identity.");
}

TEST_F(NativeToolsSessions, OneLockProtocolWithVelintoRt) {
  const std::string peerSlug = registerSession("rt-peer");
  registerSession("native-me");
  context_.sessionId = "native-me";
  // velinto-rt processes and the tools contend for one inbox: nothing is lost.
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([this, i, peerSlug] {
      EXPECT_TRUE(rt({"inbox", "send", peerSlug, "from rt " + std::to_string(i), "--from", "native-me"}).find("ok")->is_true());
    });
  }
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([this, i, peerSlug] {
      ToolCallContext call = context_;
      kc::Json args = parsed("{\"slug\":\"" + peerSlug + "\",\"text\":\"from tool " + std::to_string(i) + "\"}");
      EXPECT_FALSE(NSR::executeTool("session_send", args, call).isError);
    });
  }
  for (auto& t : senders) t.join();
  const fs::path inbox = NSR::sessionInboxPath("rt-peer", context_.agentDir);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(inbox / "messages")) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 8u);
  EXPECT_FALSE(fs::exists(inbox / "mutation.lock"));

  // A holder that is provably gone (a pid of ours that exited, recorded with our pid
  // namespace) is reclaimed by either side; one written without that proof is reported.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  write_file(inbox / "mutation.lock", "{\"pid\":" + std::to_string(dead) + ",\"token\":\"t\",\"start_ticks\":1,\"pid_ns\":" +
                                          std::to_string(velinto_rt::current_pid_namespace()) + "}\n");
  EXPECT_EQ(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"after reclaim\"}").rfind("error", 0), std::string::npos);
  EXPECT_FALSE(fs::exists(inbox / "mutation.lock"));
  write_file(inbox / "mutation.lock", "{\"pid\":" + std::to_string(dead) + ",\"token\":\"t\"}\n");
  EXPECT_EQ(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"x\"}"),
            "error: Abandoned session inbox lock at " + (inbox / "mutation.lock").string() + " (dead PID " + std::to_string(dead) +
                "); inspect before removing.");
  EXPECT_TRUE(fs::exists(inbox / "mutation.lock"));
  // A live holder (this process) keeps the lock: busy after 3 s, the lock untouched.
  write_file(inbox / "mutation.lock", "{\"pid\":" + std::to_string(::getpid()) + ",\"token\":\"live\"}\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("session_send", "{\"slug\":\"" + peerSlug + "\",\"text\":\"x\"}"),
            "error: Session inbox lock is busy at " + (inbox / "mutation.lock").string() + ".");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_NE(read_file(inbox / "mutation.lock").find("live"), std::string::npos);
  for (const auto& e : fs::directory_iterator(inbox)) EXPECT_NE(e.path().extension(), ".tmp") << "a lock candidate was left";
}

TEST_F(NativeToolsSessions, InboxFoldersMustBeOwnedAndPrivate) {
  const fs::path inbox = NSR::sessionInboxPath("abc", context_.agentDir);
  fs::create_directories(inbox);
  ::chmod(inbox.c_str(), 0755);
  EXPECT_EQ(NSR::sessionInboxDirectory("abc", context_.agentDir), inbox);
  EXPECT_EQ(fs::status(inbox).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(NSR::sessionInboxPath("ABC", context_.agentDir), inbox);
  const fs::path other = NSR::sessionInboxPath("linked", context_.agentDir);
  fs::create_directories(root_.path() / "elsewhere");
  fs::create_directory_symlink(root_.path() / "elsewhere", other);
  try {
    NSR::sessionInboxDirectory("linked", context_.agentDir);
    FAIL() << "a linked inbox was accepted";
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(std::string(f.what()), "Session inbox at " + other.string() + " must be an owned 0700 directory.");
  }
}

}  // namespace
}  // namespace velinto::native::testing
