#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "rt_fixture.hpp"
#include "runtime/paths.hpp"
#include "runtime/personas.hpp"
#include "runtime/small_views.hpp"
#include "runtime/socket_server.hpp"
#include "runtime/util.hpp"
#include "runtime/work_commands.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class PersonaTest : public RtTest {
 protected:
  void persona(const std::string& file, const std::string& content) {
    fs::create_directories(root_ / "agents");
    std::ofstream(root_ / "agents" / file) << content;
  }
};

TEST_F(PersonaTest, ListingAndCodexExport) {
  persona("Code-Reviewer.md", "---\ndescription: reviews\n---\nbody");
  persona("reviewer.md", "---\nname: \"reviewer\"\nname: other\ndescription: Read-only review\nmodel: x-flash\n---\n  Look closely.\n");
  persona("writer.md", "---\ndescription: writes\r\ntools: read, Edit\r\nthinking: high\r\nmodel: m-fast\n---\nWrite.");
  persona("editor.md", "---\nname:\ndescription: edits\ntools: read, edit\nthinking: low\n---\nEdit.");
  persona("nodesc.md", "---\nname: nodesc\n---\nx");
  persona("plain.txt", "---\ndescription: not markdown\n---\n");
  auto list = list_pi_personas(root_ / "agents");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "editor");
  EXPECT_FALSE(list[0].read_only);
  EXPECT_EQ(list[1].name, "reviewer");
  EXPECT_TRUE(list[1].read_only);
  EXPECT_EQ(list[1].instructions, "Look closely.");
  EXPECT_TRUE(list[2].read_only);  // "Edit" is not "edit"

  EXPECT_EQ(std::string(kCodexPersonaHeader).size(), 92u);
  auto target = root_ / "codex-agents";
  fs::create_directories(target);
  std::ofstream(target / "writer.toml") << "owner's own file\n";
  std::ofstream(target / "stale.toml") << kCodexPersonaHeader << "\nname = \"stale\"\n";
  auto r = export_codex_personas(target, list);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(compact((*r)["written"]), R"(["editor","reviewer"])");
  EXPECT_EQ(compact((*r)["owner_files_kept"]), R"(["writer"])");
  EXPECT_FALSE(fs::exists(target / "stale.toml"));
  EXPECT_EQ(*read_text_file(target / "writer.toml"), "owner's own file\n");
  auto toml = *read_text_file(target / "reviewer.toml");
  EXPECT_NE(toml.find("model_reasoning_effort = \"low\""), std::string::npos);
  EXPECT_NE(toml.find("developer_instructions = \"Look closely.\""), std::string::npos);
  EXPECT_EQ(codex_persona_toml(list[2]).find("model_reasoning_effort"), std::string::npos);
}

TEST(SmallViews, SearchFlagsMonitorsAndHostItems) {
  EXPECT_EQ(query_words("mail-send again"), (std::vector<std::string>{"mail", "send", "again"}));
  std::vector<ToolSpec> tools(3);
  tools[0].name = "mail_send", tools[0].pack = "peers", tools[0].description = "send mail";
  tools[1].name = "recall", tools[1].pack = "memory", tools[1].description = "mail memory";
  tools[2].name = "monitor_start", tools[2].pack = "monitor", tools[2].description = "watch mail logs";
  auto hits = tool_search_hits({&tools[0], &tools[1], &tools[2]}, {"mail"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, 3u);
  EXPECT_EQ(hits[1].score, 1u);
  auto flags = flag_entries(*parse_json_text(R"({"a":"--a","b":["--b"],"c":["--c","--no-c"],"d":3})")->if_object());
  EXPECT_FALSE(flags[1].off.has_value());
  EXPECT_EQ(flags[2].off, "--no-c");
  EXPECT_EQ(flags[3].on, "");

  std::vector<MonitorEntry> mons = {
      {"/m1", *parse_json_text(R"({"id":"m1","type":"tail","path":"/var/log/x","state":"stopped"})")->if_object()},
      {"/m2", *parse_json_text(R"({"id":"m2","type":"command","command":")" + std::string(100, 'c') + R"(","state":"running","reason":"r"})")->if_object()},
      {"/m3", *parse_json_text(R"({"id":"m3","type":"command","command":"ls","state":"running"})")->if_object()}};
  auto lines = monitor_attention_lines(mons, {*parse_json_text(R"({"id":"m2"})")});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "- m1 tail `/var/log/x`: stopped");
  EXPECT_EQ(lines[1], "- m2 command `" + std::string(79, 'c') + "\u2026`: running (r)");
  auto sums = monitor_message_summaries({*parse_json_text(R"({"id":"x","createdAt":"soon"})"), *parse_json_text(R"({"createdAt":0})")});
  EXPECT_TRUE(sums[0]["at"].is_null());
  EXPECT_EQ(sums[1]["at"].as_string(), "1970-01-01T00:00:00.000Z");

  auto resumed = resume_outcome_lines({*parse_json_text(R"({"ok":true,"pid":812,"name":"Browser"})"),
                                       *parse_json_text(R"({"ok":false,"pid":9})")},
                                      {json::value(812)});
  EXPECT_EQ(resumed[0], "Browser [812]: resumed, then paused again: swap is still exhausted, free memory first");
  EXPECT_EQ(resumed[1], "unknown [9]: resume failed");
  EXPECT_EQ(unresolved_items({*parse_json_text(R"({"id":1,"state":"Resolved"})"), *parse_json_text(R"({"state":"resolved"})")}).size(), 1u);
}

TEST(SmallViews, OutlinesSectionsAndRecentErrors) {
  std::vector<json::value> items = {*parse_json_text(R"({"line":9,"preview":"Build finished"})"),
                                    *parse_json_text(R"({"line":10,"preview":"build again"})"),
                                    *parse_json_text(R"({"preview":"no line"})")};
  EXPECT_EQ(outline_rows(items, 10, std::string("build")).size(), 1u);
  EXPECT_EQ(outline_rows(items, 0, std::nullopt).size(), 0u);
  EXPECT_EQ(outline_rows(items, ~0ull, std::nullopt).size(), 3u);
  EXPECT_EQ(section_lines({"skip", "a", "### b", "## stop", "c"}, 1), (std::vector<std::string>{"a", "### b"}));
  EXPECT_EQ(clamp_poll_timeout(0.1, 29.9), 0.25);
  EXPECT_EQ(clamp_poll_timeout(45, 29.9), 29.9);

  std::int64_t now = now_unix_millis();
  std::string log;
  log += format_iso_timestamp_ms(now - 3 * 86400000LL) + " old: x\n";
  for (int i = 0; i < 10; ++i) log += format_iso_timestamp_ms(now - 1000 + i) + " hook e: " + std::to_string(i) + "\n";
  log += "garbage line\n";
  auto recent = recent_error_lines(log, 5, now - 86400000LL);
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0], "garbage line");
  EXPECT_NE(recent[1].find("e: 9"), std::string::npos);
  EXPECT_TRUE(recent_error_lines(format_iso_timestamp_ms(now - 2 * 86400000LL) + " x\n", 5, now - 86400000LL).empty());
}

TEST(TimeAndIds, FixedForms) {
  EXPECT_EQ(format_iso_timestamp_ms(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso_timestamp_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_iso_timestamp_ms(951782400000), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(to_base36(35), "z");
  EXPECT_EQ(to_base36(36), "10");
  EXPECT_EQ(to_base36(~0ull), "3w5e11264sgsf");
  auto id = random_hex_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

class SocketTest : public RtTest {};

TEST_F(SocketTest, PingSnapshotAndWatch) {
  std::string t = make_thread("s1");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread server(serve_runtime_socket_connection, sv[1]);
  auto send = [&](const std::string& s) { ASSERT_EQ(::write(sv[0], s.data(), s.size()), static_cast<ssize_t>(s.size())); };
  std::string buf;
  auto read_line = [&]() {
    char c;
    std::string line;
    while (::read(sv[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  send("{\"op\":\"ping\"}\r\nhello\n{\"op\":\"snapshot\",\"thread\":\"nope\"}\n");
  EXPECT_EQ(read_line(), R"({"ok":true,"version":"0.1.0"})");
  EXPECT_EQ(read_line(), R"({"ok":false,"error":{"code":"usage","message":"op must be ping or snapshot"}})");
  EXPECT_NE(read_line().find("thread_not_found"), std::string::npos);
  send("{\"op\":\"snapshot\",\"thread\":\"" + t + "\",\"watch\":true}\n");
  auto first = parse_json_text(read_line());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->at("identity").at("thread_id").as_string(), t);
  ASSERT_TRUE(update_thread_work_file(t, "/tmp", *parse_json_text(R"({"objective":"watch me"})")).ok());
  auto second = parse_json_text(read_line());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->at("work").at("goal").at("objective").as_string(), "watch me");
  ::close(sv[0]);
  // The watcher notices the closed peer at its next write after a change.
  ASSERT_TRUE(update_thread_work_file(t, "/tmp", *parse_json_text(R"({"objective":"again","replace_existing":true})")).ok());
  server.join();
}

// The transcript verb reads regular files only: a FIFO would wait for a writer for ever
// and /dev/zero would never end.
TEST_F(SocketTest, TranscriptRefusesWhatIsNotARegularFile) {
  const std::string fifo = (root_ / "planted.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), root_.string()}) {
    SCOPED_TRACE(path);
    RtRun r = run_testverbs({"transcript", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(compact(r.doc), compact(json::object{{"ok", false}, {"error", {{"code", "io"}, {"message", path + " is not a regular file"}}}}));
  }
  const std::string file = (root_ / "t.jsonl").string();
  { std::ofstream(file) << R"({"type":"user","message":{"role":"user","content":"hi"}})" "\n"; }
  RtRun r = run_testverbs({"transcript", file});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.doc.at("entries").as_array().size(), 1u);
}

// A line that is not UTF-8 ends the connection without an answer.
TEST_F(SocketTest, InvalidUtf8ClosesTheConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread server(serve_runtime_socket_connection, sv[1]);
  std::string text = "{\"op\":\"p\xffing\"}\n{\"op\":\"ping\"}\n";
  ASSERT_EQ(::write(sv[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  char c;
  EXPECT_EQ(::read(sv[0], &c, 1), 0);  // closed, nothing written
  server.join();
  ::close(sv[0]);
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A socket bound at `path`; listening when `listen` is true, else closed at once so that
// only its stale file stays behind.
int bound_socket(const std::string& path, bool listen) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = socket_address(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

bool ping_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = socket_address(path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string reply;
  if (ok) {
    std::string ping = "{\"op\":\"ping\"}\n";
    ok = ::write(fd, ping.data(), ping.size()) == static_cast<ssize_t>(ping.size());
    char c;
    while (ok && ::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  }
  ::close(fd);
  return reply == R"({"ok":true,"version":"0.1.0"})";
}

// `socket serve` replaces only a socket nobody listens on; whatever else is at the path
// stays as it was.
TEST_F(SocketTest, ServeReplacesOnlyAStaleSocket) {
  const std::string file = (root_ / "notes.txt").string();
  { std::ofstream(file) << "keep me"; }
  const std::string folder = (root_ / "folder").string();
  fs::create_directory(folder);
  const std::string live = (root_ / "live.sock").string();
  int listener = bound_socket(live, true);
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } refused[] = {
      {"regular file", file, file + " exists and is not a socket; refusing to replace it"},
      {"folder", folder, folder + " exists and is not a socket; refusing to replace it"},
      {"socket in use", live, "a runtime socket is already listening at " + live},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    RtRun r = run_testverbs({"socket", "serve", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(compact(r.doc), compact(json::object{{"ok", false}, {"error", {{"code", "path_exists"}, {"message", c.message}}}}));
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_TRUE(fs::is_directory(folder));
  ::close(listener);

  const std::string stale = (root_ / "stale.sock").string();
  bound_socket(stale, false);
  ASSERT_TRUE(fs::is_socket(stale));
  auto server = base::process::spawn({.argv = {testverbs_binary(), "socket", "serve", stale}, .stdout_mode = base::process::Stdio::null,
                                      .stderr_mode = base::process::Stdio::null});
  ASSERT_TRUE(server.ok());
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = ping_answers(stale);
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(answered);
  (void)server->kill_group(SIGKILL);
  (void)server->wait();
}

}  // namespace
}  // namespace velinto_rt::testing

#include "runtime/mcp_workers.hpp"
#include "runtime/rt_helpers.hpp"

namespace velinto_rt::testing {
namespace {

TEST(RtHelpers, TextListAndLookupRules) {
  EXPECT_EQ(dash_separators("12:30:05.250"), "12-30-05-250");
  EXPECT_EQ(strip_dashes(random_hex_id()).size(), 32u);
  EXPECT_FALSE(any_id_outside({}, {"a"}));
  EXPECT_TRUE(any_id_outside({"a"}, {}));
  auto skills = parse_json_text(R"([{"uri":"brisel://skills/xdeploy"},{"skill":{"uri":"brisel://skills/deploy","name":"D"}}])")->as_array();
  auto found = find_skill_entry(skills, "deploy");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("name").as_string(), "D");
  auto plugins = parse_json_text(R"([{"pluginId":"k","installed":true},{"pluginId":"j","enabled":true}])")->as_array();
  EXPECT_TRUE(plugin_enabled(plugins, "k"));
  EXPECT_FALSE(plugin_enabled(plugins, "j"));
  auto exts = parse_json_text(R"([{"id":"e","errors":["x"]},{"id":"f"}])")->as_array();
  EXPECT_FALSE(extension_enabled(exts, "e"));
  EXPECT_TRUE(extension_enabled(exts, "f"));
  EXPECT_EQ(compact(error_object(rt_error("io", "disk"))), R"({"error":"io: disk"})");
}

TEST_F(PersonaTest, LiveMonitorNeedsARunningSupervisor) {
  auto dir = root_ / "m1";
  fs::create_directories(dir);
  auto rec = *parse_json_text(R"({"type":"command","command":"make","cwd":"/w","state":"running"})")->if_object();
  std::vector<MonitorEntry> entries = {{dir, rec}};
  EXPECT_FALSE(find_live_monitor(entries, rec).has_value());  // nobody holds supervisor.lock
  int fd = lock_file_exclusive_timeout(dir / "supervisor.lock", 0);
  ASSERT_GE(fd, 0);
  // The lock is held by this process; supervisor_running asks from a second descriptor.
  EXPECT_TRUE(find_live_monitor(entries, rec).has_value());
  entries[0].record["state"] = "stopped";
  EXPECT_FALSE(find_live_monitor(entries, rec).has_value());
  ::close(fd);
}

TEST(McpWorkers, AnswersAreWholeLinesAndTheReaderSkipsNoise) {
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back(run_mcp_request_worker, json::value(json::object{{"id", i}}),
                         [](const json::value& r) -> std::optional<json::value> {
                           std::this_thread::sleep_for(std::chrono::milliseconds(r.at("id").as_int64() == 0 ? 80 : 10));
                           return json::value(json::object{{"id", r.at("id")}, {"result", std::string(5000, 'x')}});
                         });
  }
  for (auto& w : workers) w.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  auto lines = json_lines(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("id").as_int64(), 1);  // the faster call answers first

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto [sender, receiver] = make_json_channel();
  std::thread reader(read_app_server_responses, p[0], std::move(sender));
  std::string text = "{\"id\":1}\nnot json\n{\"id\":2}\n";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  EXPECT_EQ(receiver.receive()->at("id").as_int64(), 1);
  EXPECT_EQ(receiver.receive()->at("id").as_int64(), 2);
  EXPECT_FALSE(receiver.receive().has_value());
  reader.join();
}

// A client that gives up on the app-server drops its receiver: the reader must stop at
// its next answer and close the pipe, not keep reading for nobody.
TEST(McpWorkers, ReaderStopsWhenTheReceiverIsGone) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread reader;
  {
    auto [sender, receiver] = make_json_channel();
    reader = std::thread(read_app_server_responses, p[0], std::move(sender));
  }  // the receiver goes
  std::string line = "{\"id\":1}\n";
  ASSERT_EQ(::write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The reader ends with the write end still open, and the pipe's read end is closed.
  reader.join();
  pollfd w{p[1], POLLOUT, 0};
  ASSERT_EQ(::poll(&w, 1, 1000), 1);
  EXPECT_TRUE(w.revents & POLLERR);
  ::close(p[1]);
}

}  // namespace
}  // namespace velinto_rt::testing

#include <sys/stat.h>

namespace velinto_rt::testing {
namespace {

TEST(RtHelpers, PatternsFallBackToLiterals) {
  CompiledPatterns p(parse_json_text(R"(["error [0-9]+", "a(b", 7, "done"])")->as_array());
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.first_match("build error 42 here"), 0u);
  EXPECT_EQ(p.first_match("x a(b y"), 1u);
  EXPECT_FALSE(p.first_match("ab").has_value());
}

class UtilTest : public RtTest {};

TEST_F(UtilTest, PrivateDirsAtomicWritesAndChildren) {
  auto dir = root_ / "d";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink(dir, root_ / "link");
  auto link = ensure_private_dir(root_ / "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().code, "unsafe_directory");

  ASSERT_TRUE(write_file_atomic(dir / "f.json", "one").ok());
  ASSERT_TRUE(write_file_atomic(dir / "f.json", "two").ok());
  EXPECT_EQ(*read_text_file(dir / "f.json"), "two");
  EXPECT_EQ(fs::status(dir / "f.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto into_dir = write_file_atomic(dir, "x");  // renaming over a directory fails
  EXPECT_FALSE(into_dir.ok());
  int stray = 0;  // the temporary sits beside the target: in root_, and must be gone
  for (auto& e : fs::directory_iterator(root_)) stray += e.is_regular_file();
  EXPECT_EQ(stray, 0);
  auto missing = read_json_value_file(dir / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  std::ofstream(dir / "bad.json") << "{} x";
  auto bad = read_json_value_file(dir / "bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "json");

  auto start = std::chrono::steady_clock::now();
  auto slow = run_command_with_timeout({"sleep", {"30"}, std::nullopt, std::nullopt}, std::nullopt,
                                       std::chrono::milliseconds(1500));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message, "timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  auto cat = run_command_with_timeout({"cat", {}, std::nullopt, std::nullopt}, std::string(200000, 'z'),
                                      std::chrono::seconds(10));
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out.size(), 200000u);
}

}  // namespace
}  // namespace velinto_rt::testing

#include "runtime/cli.hpp"

namespace velinto_rt::testing {
namespace {

TEST(CommandResults, OneDocumentOnStdoutWithItsStatus) {
  const struct {
    const char* name;
    Result<json::value> outcome;
    const char* printed;
    int status;
  } cases[] = {
      {"object gains ok", json::value(json::object{{"thread", "x"}}), R"({"ok":true,"thread":"x"})", 0},
      {"own ok kept", json::value(json::object{{"ok", false}, {"detail", "d"}}), R"({"ok":false,"detail":"d"})", 0},
      {"array as is", json::value(json::array{1, 2}), "[1,2]", 0},
      {"failure", rt_error("lock_busy", "lock busy at /x.lock"),
       R"({"ok":false,"error":{"code":"lock_busy","message":"lock busy at /x.lock"}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    int status = print_command_result(c.outcome);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(c.printed) + "\n");
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace velinto_rt::testing

#include "runtime/harness_install.hpp"

namespace velinto_rt::testing {
namespace {

class InstallTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    ::setenv("HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    RtTest::TearDown();
  }
  std::string saved_home_;
};

TEST_F(InstallTest, UninstallRemovesOnlyTheRuntimesOwnPieces) {
  auto codex_agents = root_ / ".codex" / "agents";
  fs::create_directories(codex_agents);
  std::ofstream(codex_agents / "mine.toml") << "owner file\n";
  std::ofstream(codex_agents / "gen.toml") << kCodexPersonaHeader << "\n";
  fs::create_directories(runtime_state_dir() / "plugins" / "codex" / "x");
  fs::create_directories(runtime_state_dir() / "installs");
  std::ofstream(rt_state_path("codex")) << "{}";

  std::vector<std::string> calls;
  HarnessPlaces places = default_harness_places();
  places.find_cli = [&](const std::string& h) -> std::optional<fs::path> {
    if (h == "codex") return fs::path("/usr/bin/codex-fake");
    return std::nullopt;
  };
  places.run_cli = [&](const fs::path& p, const std::vector<std::string>& args, int secs) {
    std::string line = p.filename().string();
    for (auto& a : args) line += " " + a;
    calls.push_back(line + " (" + std::to_string(secs) + "s)");
  };
  auto installs = harness_install_results("all", "install", places);
  ASSERT_EQ(installs.size(), 1u);  // only the harness whose program exists
  auto items = harness_install_results("all", "uninstall", places);
  ASSERT_EQ(items.size(), 5u);     // uninstall all acts on every name
  EXPECT_EQ(calls, (std::vector<std::string>{"codex-fake plugin remove kestrum@kestrum-runtime (60s)",
                                             "codex-fake plugin marketplace remove kestrum-runtime (60s)"}));
  EXPECT_FALSE(fs::exists(runtime_state_dir() / "plugins" / "codex"));
  EXPECT_FALSE(fs::exists(rt_state_path("codex")));
  EXPECT_FALSE(fs::exists(codex_agents / "gen.toml"));
  EXPECT_TRUE(fs::exists(codex_agents / "mine.toml"));
  EXPECT_FALSE(items[1]["status"].at("installed").as_bool());
}

}  // namespace
}  // namespace velinto_rt::testing
