// The command line's dispatcher and the runtime daemon, through the real executable.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "rt_fixture.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class CliTest : public RtTest {};

std::string error_doc(const std::string& code, const std::string& message) {
  return compact(json::object{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

// Every check that fails before anything is touched: usage errors and exit status 1.
TEST_F(CliTest, ChecksRunInOrderAndFailWithUsage) {
  std::string t = make_thread("s1");
  const struct {
    std::vector<std::string> args;
    std::string code, message;
  } cases[] = {
      {{"thread"}, "usage", "thread verb is required"},
      {{"thread", "frob"}, "usage", "unknown thread verb frob"},
      {{"thread", "show"}, "usage", "thread is required"},
      {{"thread", "show", "nobody"}, "thread_not_found", "no thread nobody"},
      {{"thread", "rename"}, "usage", "thread is required"},
      {{"thread", "undo", t}, "usage", "--epoch is required"},
      {{"thread", "undo", t, "--epoch"}, "usage", "--epoch is required"},
      {{"thread", "undo", "--epoch", "x"}, "usage", "--epoch takes an integer"},
      {{"thread", "undo", "--epoch", "3"}, "usage", "thread is required"},
      {{"thread", "bind", t, "--session", "s2"}, "usage", "--harness is required"},
      {{"thread", "bind", t, "--harness", "codex", "--session", "c", "--expect-epoch", "1x"}, "usage",
       "--expect-epoch takes an integer"},
      {{"thread", "resolve", "--harness", "--session", "s1"}, "usage", "--harness is required"},
      {{"thread", "resolve", "--harness", "claude"}, "usage", "--session is required"},
      {{"thread", "resolve", "--harness", "codex", "--session", "zz"}, "thread_not_found",
       "codex session zz has no thread"},
      {{"thread", "fork", "--harness", "claude"}, "usage", "--session is required"},
      {{"thread", "derive"}, "usage", "session key is required"},
      {{"guard"}, "usage", "shell command is required"},
      {{"snapshot", "--harness", "claude"}, "usage", "snapshot <thread> | --harness H --session S"},
      {{"snapshot", "nobody"}, "thread_not_found", "no thread nobody"},
      {{"snapshot", "--harness", "claude", "--session", "zz"}, "thread_not_found", "claude session zz has no thread"},
      {{"Thread", "show", t}, "usage", "unknown command Thread"},
      {{"work"}, "usage", "work verb is required"},
      {{"work", "get"}, "usage", "thread is required"},
      {{"work", "frob", "nobody"}, "thread_not_found", "no thread nobody"},
      {{"work", "frob", t}, "usage", "unknown work verb frob"},
      {{"work", "apply", t}, "usage", "tool is required"},
      {{"work", "apply", t, "create_goal"}, "usage", "tool arguments JSON is required"},
      {{"work", "apply", t, "frob", "{}"}, "usage", "unknown work tool frob"},
      {{"work", "adopt", t}, "usage", "legacy state JSON path is required"},
      {{"work", "import", t}, "usage", "session JSONL path is required"},
      {{"inbox"}, "usage", "inbox verb is required"},
      {{"inbox", "frob"}, "usage", "unknown inbox verb frob"},
      {{"inbox", "send", "--from"}, "usage", "--from is required"},
      {{"inbox", "send", "bob", "hi"}, "usage", "--from is required"},
      {{"inbox", "send", "--from", "nobody"}, "thread_not_found", "no thread nobody"},
      {{"inbox", "send", "--from", t}, "usage", "target slug is required"},
      {{"inbox", "reply", "--from", t}, "usage", "message id is required"},
      {{"inbox", "drain"}, "usage", "thread is required"},
      {{"inbox", "list", "nobody"}, "thread_not_found", "no thread nobody"},
  };
  auto before = load_thread_registry_default();
  ASSERT_TRUE(before);
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RtRun r = run_rt(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_doc(c.code, c.message) + "\n");
    EXPECT_EQ(r.err, "");
  }
  // Nothing changed: the registry is as it was and no ledger appeared.
  EXPECT_EQ(compact(load_thread_registry_default()->root), compact(before->root));
  EXPECT_FALSE(fs::exists(agent_dir_ / "state" / "work" / (t + ".jsonl")));
  // A JSON text that does not read is reported before the tool name is looked at.
  for (const char* tool : {"create_goal", "frob"}) {
    RtRun r = run_rt({"work", "apply", t, tool, "{"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.doc.at("error").at("code").as_string(), "json") << r.out;
  }
}

TEST_F(CliTest, ThreadViewsAndOptionForms) {
  std::string t = make_thread("s1");
  RtRun show = run_rt({"thread", "show", t});
  ASSERT_EQ(show.status, 0) << show.out;
  std::vector<std::string> keys;
  for (auto& kv : show.doc.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "thread_id", "slug", "title", "role", "cwd", "lease_epoch", "lease",
                                            "previous", "forked_from"}));
  EXPECT_EQ(show.doc.at("previous"), nullptr);
  EXPECT_EQ(show.doc.at("cwd").as_string(), "/tmp");
  std::vector<std::string> lease_keys;
  for (auto& kv : show.doc.at("lease").as_object()) lease_keys.emplace_back(kv.key());
  EXPECT_EQ(lease_keys, (std::vector<std::string>{"harness", "session_id", "surface_id", "acquired_at"}));
  const std::string slug(show.doc.at("slug").as_string());

  // name=value and name value mean the same; the last occurrence of an option wins.
  RtRun a = run_rt({"thread", "resolve", "--harness=claude", "--session", "zz", "--session", "s1"});
  RtRun b = run_rt({"thread", "resolve", "--harness", "claude", "--session=s1"});
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out, b.out);
  keys.clear();
  for (auto& kv : a.doc.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "thread_id", "slug", "title", "role", "cwd", "lease_epoch", "lease",
                                            "previous", "forked_from", "backend", "active"}));

  // Moving the lease shows the previous one without its acquired time.
  RtRun bound = run_rt({"thread", "bind", "@" + slug, "--harness", "codex", "--session", "c1", "--expect-epoch", "+1"});
  ASSERT_EQ(bound.status, 0) << bound.out;
  RtRun moved = run_rt({"thread", "show", slug});
  EXPECT_EQ(compact(moved.doc.at("previous")), R"({"harness":"claude","session_id":"s1","surface_id":null})");

  // Rename takes every word from the third on; none clears the title.
  RtRun renamed = run_rt({"thread", "rename", t, "fix", "the", "build"});
  EXPECT_EQ(renamed.doc.at("title").as_string(), "fix the build") << renamed.out;
  RtRun emptied = run_rt({"thread", "rename", t});
  ASSERT_EQ(emptied.status, 0) << emptied.out;
  EXPECT_EQ(emptied.doc.at("title"), nullptr) << emptied.out;

  // A boolean option with a value still counts: ensure=no ensures.
  RtRun ensured = run_rt({"thread", "resolve", "--ensure=no", "--harness", "codex", "--session", "new-1", "--cwd", "/srv"});
  ASSERT_EQ(ensured.status, 0) << ensured.out;
  EXPECT_EQ(ensured.doc.at("cwd").as_string(), "/srv");

  RtRun derived = run_rt({"thread", "derive", "abc"});
  EXPECT_GT(derived.doc.at("candidates").as_array().size(), 0u);
  RtRun verdict = run_rt({"guard", "grep -r foo /"});
  EXPECT_EQ(verdict.status, 0);
}

// The sidebar snapshot: member order, the match only for the harness form, lanes.
TEST_F(CliTest, SidebarSnapshot) {
  std::string t = make_thread("s1");
  ASSERT_EQ(run_rt({"work", "apply", t, "create_goal", R"({"objective":"ship"})"}).status, 0);
  for (const char* title : {"a", "b", "c", "d", "e"})
    ASSERT_EQ(run_rt({"work", "apply", t, "todo_update", std::string(R"({"action":"add","title":")") + title + "\"}"}).status, 0);
  auto todos = run_rt({"work", "get", t}).doc.at("todos").as_array();
  for (int i : {1, 3}) {
    const std::string id(todos[static_cast<std::size_t>(i)].at("id").as_string());
    ASSERT_EQ(run_rt({"work", "apply", t, "todo_update", R"({"action":"move","item_id":")" + id + R"(","lane":"in_progress"})"}).status, 0) << id;
  }
  RtRun snap = run_rt({"snapshot", "--harness", "claude", "--session", "s1"});
  ASSERT_EQ(snap.status, 0) << snap.out;
  std::vector<std::string> keys;
  for (auto& kv : snap.doc.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "schema", "identity", "work", "inbox", "gate", "processes", "diagnostics"}));
  EXPECT_EQ(snap.doc.at("schema").as_string(), "kestrum.sidebar.snapshot.v1");
  const json::value& id = snap.doc.at("identity");
  EXPECT_EQ(id.at("thread_id").as_string(), t);
  EXPECT_EQ(id.at("title"), nullptr);
  EXPECT_EQ(id.at("active"), true);
  EXPECT_EQ(id.at("backend_key").as_string(), "s1");
  const json::value& work = snap.doc.at("work");
  EXPECT_EQ(work.at("goal").at("objective").as_string(), "ship");
  ASSERT_EQ(work.at("active").as_array().size(), 2u) << compact(work);
  EXPECT_EQ(work.at("active").at(0).at("title").as_string(), "b");
  EXPECT_EQ(work.at("active").at(1).at("title").as_string(), "d");
  EXPECT_EQ(work.at("next").at("title").as_string(), "a");
  EXPECT_EQ(compact(snap.doc.at("inbox")), R"({"unread":0,"online":false})");
  EXPECT_EQ(snap.doc.at("diagnostics").at("ledger").as_string(), (agent_dir_ / "state/work" / (t + ".jsonl")).string());
  EXPECT_GE(snap.doc.at("diagnostics").at("elapsedMicros").as_int64(), 0);
  RtRun direct = run_rt({"snapshot", t});
  EXPECT_EQ(direct.doc.at("identity").at("active"), nullptr);
  EXPECT_EQ(direct.doc.at("identity").at("backend_key"), nullptr);
  // A thread without a ledger: the default state.
  std::string fresh = make_thread("s2");
  RtRun empty = run_rt({"snapshot", fresh});
  EXPECT_EQ(empty.doc.at("work").at("goal"), nullptr);
  EXPECT_EQ(compact(empty.doc.at("work").at("active")), "[]");
  EXPECT_EQ(empty.doc.at("work").at("next"), nullptr);
}

TEST_F(CliTest, WorkVerbs) {
  std::string t = make_thread("s1");
  RtRun projection = run_rt({"work", "projection", t});
  RtRun shown = run_rt({"thread", "show", t});
  EXPECT_EQ(projection.out, error_doc("no_ledger", "thread @" + std::string(shown.doc.at("slug").as_string()) +
                                                       " has no work ledger yet") + "\n");
  EXPECT_EQ(run_rt({"work", "summary", t}).out, "{\"ok\":true,\"text\":null}\n");
  RtRun path = run_rt({"work", "path", t});
  EXPECT_EQ(path.doc.at("path").as_string(), (agent_dir_ / "state" / "work" / (t + ".jsonl")).string());

  ASSERT_EQ(run_rt({"work", "apply", t, "create_goal", R"({"objective":"ship it"})"}).status, 0);
  ASSERT_EQ(run_rt({"work", "apply", t, "todo_update", R"({"action":"add","title":"write tests"})"}).status, 0);
  RtRun summary = run_rt({"work", "summary", t});
  EXPECT_NE(std::string(summary.doc.at("text").as_string()).find("ship it"), std::string::npos) << summary.out;
  EXPECT_EQ(run_rt({"work", "get", t}).doc.at("todos").as_array().size(), 1u);
  EXPECT_EQ(run_rt({"work", "projection", t}).status, 0);
  EXPECT_EQ(run_rt({"work", "export", t}).status, 0);

  const fs::path legacy = root_ / "legacy.json";
  std::ofstream(legacy) << "{not json";
  EXPECT_EQ(run_rt({"work", "adopt", t, legacy.string()}).doc.at("error").at("code").as_string(), "json");
  EXPECT_EQ(run_rt({"work", "adopt", t, (root_ / "missing.json").string()}).doc.at("error").at("code").as_string(), "io");
}

TEST_F(CliTest, InboxVerbsAndTheirLimits) {
  std::string bob = make_thread("bob");
  std::string alice = make_thread("alice");
  const std::string bob_slug(run_rt({"thread", "show", bob}).doc.at("slug").as_string());
  RtRun sent = run_rt({"inbox", "send", "--from", alice, bob_slug, "hello", "there"});
  ASSERT_EQ(sent.status, 0) << sent.out;
  CallingThread me{alice, std::string(run_rt({"thread", "show", alice}).doc.at("slug").as_string())};
  for (int i = 1; i < 25; ++i) ASSERT_TRUE(send_thread_message(me, bob_slug, "m" + std::to_string(i), SendOptions{}));

  auto listed = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"inbox", "list", bob};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_rt(args).doc.at("messages").as_array();
  };
  EXPECT_EQ(listed({}).size(), 20u);
  EXPECT_EQ(listed({"--limit", "-1"}).size(), 20u);
  EXPECT_EQ(listed({"--limit", "+3"}).size(), 3u);
  EXPECT_EQ(listed({"--limit", "0"}).size(), 0u);
  EXPECT_EQ(listed({"--limit", "100"}).size(), 25u);
  EXPECT_EQ(listed({"--limit", "3"}).back().at("text").as_string(), "m24");
  EXPECT_EQ(listed({"--limit", "100"}).front().at("text").as_string(), "hello there");

  RtRun drained = run_rt({"inbox", "drain", bob});
  ASSERT_EQ(drained.status, 0) << drained.out;
  EXPECT_EQ(drained.doc.at("messages").as_array().size(), 25u);
  EXPECT_EQ(run_rt({"inbox", "drain", bob}).doc.at("messages").as_array().size(), 0u);

  const std::string first_id(listed({"--limit", "100"}).front().at("id").as_string());
  RtRun replied = run_rt({"inbox", "reply", "--from", bob, first_id, "got", "it"});
  ASSERT_EQ(replied.status, 0) << replied.out;
  EXPECT_EQ(listed({"--limit", "1"}).size(), 1u);
  EXPECT_EQ(run_rt({"inbox", "list", alice}).doc.at("messages").as_array().back().at("text").as_string(), "got it");

  for (int i = 0; i < 33; ++i) make_thread("many-" + std::to_string(i));
  EXPECT_EQ(run_rt({"inbox", "sessions", "--limit", "abc"}).doc.at("sessions").as_array().size(), 30u);
  EXPECT_EQ(run_rt({"inbox", "sessions", "--limit", "+5"}).doc.at("sessions").as_array().size(), 5u);
  EXPECT_EQ(run_rt({"inbox", "sessions", "--limit"}).doc.at("sessions").as_array().size(), 30u);
}

// ---------------------------------------------------------------- daemon

class DaemonTest : public RtTest {
 protected:
  void TearDown() override {
    for (auto& d : daemons_) (void)d.terminate(std::chrono::milliseconds(500));
    ::unsetenv("VELINTO_RT_SOCKET");
    RtTest::TearDown();
  }
  base::process::Child& start_daemon(const std::map<std::string, std::string>& env = {}) {
    auto child = base::process::spawn({.argv = {rt_binary(), "daemon"}, .env_set = env,
                                       .stdout_mode = base::process::Stdio::null});
    EXPECT_TRUE(child.ok());
    daemons_.push_back(std::move(*child));
    return daemons_.back();
  }
  std::vector<base::process::Child> daemons_;
};

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
  return addr;
}

std::string ping(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(path);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "{\"op\":\"ping\"}\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    }
  }
  ::close(fd);
  return reply;
}

bool answers_soon(const std::string& path) {
  for (int i = 0; i < 250; ++i) {
    if (ping(path) == R"({"ok":true,"version":"0.1.0"})") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(DaemonTest, ServesPrivatelyAndKeepsASecondDaemonOut) {
  const std::string path = (root_ / "run" / "rt.sock").string();
  ::setenv("VELINTO_RT_SOCKET", path.c_str(), 1);
  start_daemon();
  ASSERT_TRUE(answers_soon(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ino_t inode = st.st_ino;
  ASSERT_EQ(::stat((root_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  RtRun second = run_rt({"daemon"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "velinto-rt daemon already listening on " + path + "\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_TRUE(answers_soon(path));
  EXPECT_EQ(daemons_.front().try_wait(), std::nullopt);
}

// Daemons started at the same moment: exactly one serves, the others step aside at once
// instead of unlinking each other's socket.
TEST_F(DaemonTest, DaemonsStartedTogetherLeaveExactlyOneServing) {
  const std::string path = (root_ / "rt.sock").string();
  ::setenv("VELINTO_RT_SOCKET", path.c_str(), 1);
  for (int i = 0; i < 6; ++i) start_daemon();
  ASSERT_TRUE(answers_soon(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int running = 0;
  for (auto& d : daemons_) {
    auto status = d.wait_for(std::chrono::milliseconds(2000));
    if (!status) {
      ++running;
      continue;
    }
    EXPECT_TRUE(status->success());
  }
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(answers_soon(path));
}

TEST_F(DaemonTest, StaleSocketsAreReplacedAndOtherFilesKept) {
  // A socket left by a daemon that died is cleared and bound again.
  const std::string stale = (root_ / "stale.sock").string();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = address_of(stale);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  start_daemon({{"VELINTO_RT_SOCKET", stale}});
  EXPECT_TRUE(answers_soon(stale));

  // A regular file stays; a path too long for a socket address binds nothing.
  const std::string file = (root_ / "notes.txt").string();
  std::ofstream(file) << "keep me";
  const std::string too_long = (root_ / std::string(120, 'x')).string();
  const struct {
    std::string path, message;
  } refused[] = {
      {file, "bind " + file + ": Address already in use\n"},
      {too_long, "bind " + too_long + ": File name too long\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    ::setenv("VELINTO_RT_SOCKET", c.path.c_str(), 1);
    RtRun r = run_rt({"daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  // An empty VELINTO_RT_SOCKET means the Pi agent folder's socket.
  start_daemon({{"VELINTO_RT_SOCKET", ""}});
  EXPECT_TRUE(answers_soon((agent_dir_ / "velinto-rt.sock").string()));
}

}  // namespace
}  // namespace velinto_rt::testing
