#include "app/control/control_client.hpp"
#include "app/control/control_server.hpp"
#include "app/control/control_support.hpp"
#include "app/control/gpu_queue.hpp"
#include "app/control/velinto_control.hpp"
#include "app/settings/text.hpp"
#include "base/asio_executor.hpp"
#include "base/http/client.hpp"
#include "base/process.hpp"
#include "base/tests/test_support.hpp"
#include "testing/peers/peers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace velinto::control;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(ControlSupport, ControlFileIsPrivateReplacedAndRemovedOnlyByItsOwner) {
  base::testing::ScopedTempDir tmp("control-support");
  const fs::path dir = tmp.path() / "Velinto";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);  // an existing folder with wide permissions
  ASSERT_TRUE(writeControlFile(dir, {4242, "tok"}, 77));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "control.json"), 0600u);
  EXPECT_EQ(base::testing::read_file(dir / "control.json"), R"({"pid":77,"token":"tok","url":"http://127.0.0.1:4242/mcp"})");
  ASSERT_TRUE(writeControlFile(dir, {4243, "new"}, 78));
  removeControlFile(dir, 77);  // an earlier instance quitting leaves the new file alone
  EXPECT_TRUE(fs::exists(dir / "control.json"));
  removeControlFile(dir, 78);
  EXPECT_FALSE(fs::exists(dir / "control.json"));
}

TEST(ControlSupport, WrapperCommandQuotesThePathAndIsWrittenOnce) {
  EXPECT_EQ(commandScript("/opt/My App/it's $here/velinto"),
            "#!/bin/sh\nexec '/opt/My App/it'\\''s $here/velinto' --control \"$@\"\n");
  base::testing::ScopedTempDir tmp("control-command");
  // The script really runs the path it names, with every argument passed on.
  const fs::path fake = tmp.path() / "it's here";
  base::testing::write_file(fake, "#!/bin/sh\necho \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  ASSERT_TRUE(installCommand(tmp.path(), fake));
  EXPECT_EQ(modeOf(tmp.path() / "bin" / "velinto"), 0755u);
  auto run = base::process::run({.argv = {(tmp.path() / "bin" / "velinto").string(), "list", "a b"}}, std::chrono::seconds(10));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "--control list a b\n");
  auto before = fs::last_write_time(tmp.path() / "bin" / "velinto");
  ::chmod((tmp.path() / "bin" / "velinto").c_str(), 0700);
  ASSERT_TRUE(installCommand(tmp.path(), fake));
  EXPECT_EQ(fs::last_write_time(tmp.path() / "bin" / "velinto"), before) << "same text: untouched";
  EXPECT_EQ(modeOf(tmp.path() / "bin" / "velinto"), 0700u);
}

TEST(ControlClient, CommandWordsBecomeOneToolCall) {
  const struct {
    std::vector<std::string> words;
    const char* tool;       // null: usage
    const char* arguments;  // JSON
  } kCases[] = {
      {{}, nullptr, ""},
      {{"-h"}, nullptr, ""},
      {{"ls", "extra"}, "velinto_list_surfaces", "{}"},
      {{"read"}, "velinto_read_surface", R"({"surface_id":""})"},
      {{"read", "--limit", "x", "T"}, "velinto_read_surface", R"({"surface_id":"T"})"},
      {{"read", "T", "--limit"}, "velinto_read_surface", R"({"surface_id":"T"})"},
      {{"read", "--limit", "7", "T"}, "velinto_read_surface", R"({"limit":7,"surface_id":"T"})"},
      {{"send", "T"}, "velinto_send_to_surface", R"({"surface_id":"T","text":""})"},
      {{"send", "T", "echo", "hi"}, "velinto_send_to_surface", R"({"surface_id":"T","text":"echo hi"})"},
      {{"rename", "Fix", "the", "parser"}, "velinto_rename_surface", R"({"title":"Fix the parser"})"},
      {{"rename", "calm-otter", "Fix"}, "velinto_rename_surface", R"({"surface_id":"calm-otter","title":"Fix"})"},
      {{"rename", "Fix"}, "velinto_rename_surface", R"({"title":"Fix"})"},
      {{"close", "--all", "--finished"}, "velinto_close_surfaces", R"({"finished":true,"all":true})"},
      {{"close", "A", "B"}, "velinto_close_surfaces", R"({"surface_ids":["A","B"]})"},
      {{"migrate", "--to"}, "velinto_migrate_surfaces", R"({"surface_ids":["--to"]})"},
      {{"move", "--all", "--to", "pi"}, "velinto_migrate_surfaces", R"({"target":"pi","all":true})"},
      {{"new", "--prompt", "fix", "the", "parser", "--focus"}, "velinto_new_surface", R"({"prompt":"fix","focus":true})"},
      {{"open", "--model", "p/m", "--agent", "pi"}, "velinto_new_surface", R"({"agent":"pi","model":"p/m"})"},
      {{"gpu"}, "velinto_gpu_queue", "{}"},
      {{"call", "velinto_gpu_queue"}, "velinto_gpu_queue", "{}"},
      {{"call"}, "", "{}"},
      {{"call", "velinto_read_surface", R"({"surface_id":"T"})"}, "velinto_read_surface", R"({"surface_id":"T"})"},
      {{"call", "velinto_read_surface", "[1]"}, "velinto_read_surface", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0] + " " + c.arguments);
    auto parsed = parseControlCommand(c.words);
    if (!c.tool) {
      EXPECT_EQ(parsed.kind, ControlCommand::Kind::usage);
      continue;
    }
    EXPECT_EQ(parsed.kind, ControlCommand::Kind::call);
    EXPECT_EQ(parsed.tool, c.tool);
    EXPECT_EQ(boost::json::parse(parsed.argumentsJson), boost::json::parse(c.arguments));
  }
  auto unknown = parseControlCommand({"tools"});
  EXPECT_EQ(unknown.kind, ControlCommand::Kind::unknown);
  EXPECT_EQ(unknown.tool, "tools");
}

TEST(ControlClient, OptionAndReplies) {
  std::vector<std::string> args{"read", "tab", "--limit", "5"};
  EXPECT_EQ(option(args, "--limit"), "5");
  EXPECT_EQ(args, (std::vector<std::string>{"read", "tab"}));
  args = {"read", "--limit"};
  EXPECT_EQ(option(args, "--limit"), std::nullopt);
  EXPECT_EQ(args.size(), 2u);
  args = {"--limit", "1", "--limit", "2"};
  EXPECT_EQ(option(args, "--limit"), "1");
  EXPECT_EQ(args, (std::vector<std::string>{"--limit", "2"}));

  const struct {
    const char* name;
    std::optional<std::string> error, body;
    std::string text;
    bool isError;
  } kCases[] = {
      {"two texts", {}, R"({"result":{"content":[{"text":"a"},{"type":"image"},{"text":"b"}]}})", "a\nb", false},
      {"tool error", {}, R"({"result":{"content":[{"text":"bad"}],"isError":true}})", "bad", true},
      {"isError as string", {}, R"({"result":{"content":[],"isError":"yes"}})", "", false},
      {"rpc error raw", {}, R"({"error":{"code":1}})", R"({"error":{"code":1}})", true},
      {"empty body", {}, std::string(), "", true},
      {"no body", {}, {}, "Empty reply.", true},
      {"transport", "Connection refused", {}, "Connection refused", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = interpretReply(c.error, c.body);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.isError, c.isError);
  }
}

namespace {

// The app's control side on an io_context that a thread runs as the main thread: a host
// with two bash tabs, the endpoint, and the control file the client reads.
struct LiveEndpoint {
  boost::asio::io_context io;
  std::unique_ptr<base::Executor> main = base::make_io_context_executor(io);
  base::testing::ScopedTempDir dir{"control-e2e"};
  std::unique_ptr<ControlServer> server;
  std::unique_ptr<velinto::terminal::TerminalHost> host;
  std::unique_ptr<VelintoControl> control;
  std::vector<std::string> tabs;
  std::vector<std::string> closed;
  Endpoint endpoint;
  std::thread mainThread;
  std::atomic<bool> running = true;

  LiveEndpoint() {
    server = std::make_unique<ControlServer>(
        *main, [this](const ToolCall& c, std::function<void(ToolResult)> reply) { control->execute(c, std::move(reply)); });
    velinto::terminal::TerminalHostServices services;
    services.spawn.controlEnvironment = [this](const std::string& s) {
      return controlEnvironment(dir.path(), s, server->tokenFor(s));
    };
    host = std::make_unique<velinto::terminal::TerminalHost>(*main, services);
    control = std::make_unique<VelintoControl>(*host, *main);
    for (int i = 0; i < 2; ++i)
      tabs.push_back(host->launchTerminal("WS", std::nullopt, {}, {}, {},
                                          velinto::terminal::TerminalHost::Command{"/bin/bash", {"--norc", "--noprofile", "-i"}}));
    control->setWindow(ControlWindow{.workspaces = [this] { return std::vector<ControlWorkspace>{{"WS", "Main", tabs}}; },
                                     .selectedWorkspace = [] { return std::optional<std::string>("WS"); },
                                     .selectedSurface = [this] { return std::optional<std::string>(tabs[0]); },
                                     .closeSurfaces = [this](const std::vector<std::string>& ids) { closed = ids; },
                                     .openSurface = [this](const ControlOpenRequest& r, std::string& error) {
                                       return open(r, error);
                                     }});
    control->setReadinessDeadline(std::chrono::milliseconds(1500));
    endpoint = *server->start();
    EXPECT_TRUE(writeControlFile(dir.path(), endpoint, ::getpid()));
    mainThread = std::thread([this] {
      auto guard = boost::asio::make_work_guard(io);
      while (running) io.run_for(std::chrono::milliseconds(50));
    });
  }
  ~LiveEndpoint() {
    server->stop();
    std::promise<void> done;
    main->post([&] {
      control.reset();
      host.reset();
      done.set_value();
    });
    done.get_future().wait();
    running = false;
    mainThread.join();
  }

  // Runs the real client with the environment a tab (or an outside terminal) has.
  base::process::Output client(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{std::string(VELINTO_BIN_DIR) + "/velinto", "--control"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["VELINTO_CONTROL_FILE"] = (dir.path() / "control.json").string();
    base::process::Options options{.argv = argv, .env_set = env};
    for (const char* name : {"VELINTO_SURFACE_ID", "VELINTO_CONTROL_TOKEN"})
      if (!env.contains(name)) options.env_unset.push_back(name);
    auto r = base::process::run(options, std::chrono::seconds(30));
    EXPECT_TRUE(r);
    return *r;
  }
  // The window's open action: a terminal (bash) in the workspace "WS" only.
  std::vector<ControlOpenRequest> opened;
  std::optional<std::string> open(const ControlOpenRequest& r, std::string& error) {
    opened.push_back(r);
    if (r.agent) {
      error = "Only terminals here.";
      return std::nullopt;
    }
    auto id = host->launchTerminal(r.workspaceId, r.folder, {}, {}, {},
                                   velinto::terminal::TerminalHost::Command{"/bin/bash", {"--norc", "--noprofile", "-i"}});
    tabs.push_back(id);
    return id;
  }
  std::map<std::string, std::string> asTab(int i) { return controlEnvironment(dir.path(), tabs[i], server->tokenFor(tabs[i])); }
  std::string ringOf(int i) {
    std::promise<std::string> bytes;
    main->post([&] { bytes.set_value(host->ring(tabs[i])->snapshot().bytes); });
    return bytes.get_future().get();
  }
};

}  // namespace

TEST(ControlEndpoint, WrapperListsSendsAndReads) {
  LiveEndpoint e;
  auto list = e.client({"list"});
  EXPECT_EQ(list.status.code, 0) << list.err;
  EXPECT_NE(list.out.find(e.tabs[0]), std::string::npos);
  EXPECT_NE(list.out.find("\"agent\" : \"terminal\""), std::string::npos);

  // From tab 0, by a unique prefix of tab 1's id.
  auto sent = e.client({"send", e.tabs[1].substr(0, 8), "echo", "from-tab-zero"}, e.asTab(0));
  EXPECT_EQ(sent.status.code, 0) << sent.err;
  EXPECT_TRUE(base::testing::eventually([&] { return e.ringOf(1).find("\rfrom-tab-zero\r\n") != std::string::npos; }))
      << e.ringOf(1);
  auto read = e.client({"read", e.tabs[1]});
  EXPECT_NE(read.out.find("from-tab-zero"), std::string::npos);
  EXPECT_EQ(read.out.find("\x1b"), std::string::npos) << "escapes are removed";

  auto own = e.client({"send", e.tabs[0], "hi"}, e.asTab(0));
  EXPECT_EQ(own.status.code, 1);
  EXPECT_EQ(own.err, "That is the caller's own tab.\n");
  auto missing = e.client({"read", "ZZZ"});
  EXPECT_EQ(missing.err, "No open tab ZZZ.\n");
  EXPECT_EQ(e.client({"frobnicate"}).status.code, 2);
}

TEST(ControlEndpoint, ClosesFinishedTabsButNotPlainShellsOrTheCaller) {
  LiveEndpoint e;
  // Nothing reported yet: plain shells are not finished.
  auto none = e.client({"close", "--finished"});
  EXPECT_EQ(none.status.code, 0) << none.err;
  EXPECT_TRUE(e.closed.empty());

  // Tab 0's program is at work, tab 1's is done (in capitals: states are read lower-cased).
  const std::string status = "printf '\\033]7501;state=%s\\007\\n' ";
  EXPECT_EQ(e.client({"send", e.tabs[0], status + "busy"}, e.asTab(1)).status.code, 0);
  EXPECT_EQ(e.client({"send", e.tabs[1], status + "DONE"}, e.asTab(0)).status.code, 0);
  std::string listing;
  EXPECT_TRUE(base::testing::eventually([&] {
    listing = e.client({"list"}).out;
    return listing.find("\"state\" : \"done\"") != std::string::npos &&
           listing.find("\"state\" : \"working\"") != std::string::npos;
  })) << listing;

  // The finished tab asking keeps itself; anyone else closes it.
  auto own = e.client({"close", "--finished"}, e.asTab(1));
  EXPECT_EQ(own.status.code, 0) << own.err;
  EXPECT_TRUE(e.closed.empty());
  auto closed = e.client({"close", "--finished"}, e.asTab(0));
  EXPECT_EQ(closed.status.code, 0) << closed.err;
  EXPECT_EQ(e.closed, (std::vector<std::string>{e.tabs[1]}));
  EXPECT_NE(closed.out.find("\"count\" : 1"), std::string::npos) << closed.out;

  // An unknown status is idle: a terminal that reported one counts as finished.
  EXPECT_EQ(e.client({"send", e.tabs[0], status + "sleeping"}, e.asTab(1)).status.code, 0);
  EXPECT_TRUE(base::testing::eventually([&] {
    (void)e.client({"close", "--finished"});
    return e.closed == std::vector<std::string>{e.tabs[0], e.tabs[1]};
  })) << e.closed.size();
}

TEST(ControlEndpoint, TheCallerIsProvenByItsToken) {
  LiveEndpoint e;
  // Tab 0's token with a header naming tab 1: refused, nothing closed.
  auto env = e.asTab(0);
  env["VELINTO_SURFACE_ID"] = e.tabs[1];
  auto spoof = e.client({"close", "--all"}, env);
  EXPECT_EQ(spoof.status.code, 1);
  EXPECT_NE(spoof.err.find("does not belong"), std::string::npos) << spoof.err;
  EXPECT_TRUE(e.closed.empty());
  // The endpoint's own token cannot claim a tab either.
  auto claimed = e.client({"close", "--all"}, {{"VELINTO_SURFACE_ID", e.tabs[1]}});
  EXPECT_EQ(claimed.status.code, 1);
  // With its own token tab 1 closes everything but itself.
  auto closeAll = e.client({"close", "--all"}, e.asTab(1));
  EXPECT_EQ(closeAll.status.code, 0) << closeAll.err;
  EXPECT_EQ(e.closed, (std::vector<std::string>{e.tabs[0]}));
  // Unknown tokens, a web page's Origin and a foreign Host are refused.
  base::http::Client http("127.0.0.1", e.endpoint.port);
  const struct {
    const char* name;
    std::string token, extraName, extraValue;
    int status;
  } kCases[] = {
      {"unknown token", "nope", "", "", 401},
      {"no token", "", "", "", 401},
      {"origin", e.endpoint.token, "origin", "http://evil.example", 403},
      {"foreign host", e.endpoint.token, "host", "evil.example", 403},
      {"endpoint token", e.endpoint.token, "", "", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ClientRequest r;
    r.method = "POST";
    r.target = "/mcp";
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    if (!c.token.empty()) r.headers.set("authorization", "Bearer " + c.token);
    if (!c.extraName.empty()) r.headers.set(c.extraName, c.extraValue);
    auto response = http.request(r);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
}

TEST(ControlEndpoint, DispatchRulesWithoutAWindow) {
  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  velinto::terminal::TerminalHost host(*main, {});
  VelintoControl control(host, *main);
  EXPECT_EQ(control.execute({"velinto_list_surfaces", "{}", {}}).text, "Velinto's window is not ready.");
  ControlWindow empty;
  empty.workspaces = [] { return std::vector<ControlWorkspace>{}; };
  control.setWindow(empty);
  EXPECT_EQ(control.execute({"nope", "{}", {}}).text, "Unknown Velinto control tool 'nope'.");
  EXPECT_EQ(control.execute({"velinto_send_to_surface", R"({"text":"  ","surface_id":"x"})", {}}).text, "text is empty.");
  EXPECT_EQ(control.execute({"velinto_read_surface", R"({"surface_id":7})", {}}).text, "surface_id is required.");
  EXPECT_EQ(control.execute({"velinto_close_surfaces", "not json", {}}).text, "Velinto's window is not ready.");
  auto list = control.execute({"velinto_list_surfaces", "garbage", {}});
  EXPECT_FALSE(list.isError);
  EXPECT_EQ(list.text, "{\n  \"surfaces\" : [\n\n  ],\n  \"workspaces\" : [\n\n  ]\n}");
}

// The endpoint as an MCP client library sees it: the real SDK client connects over
// streamable HTTP with the endpoint's token, lists the tools and tabs, sends a line that
// bash runs, gets a failing call's text with the error flag, and cannot connect with a
// token the endpoint does not know.
TEST(ControlEndpoint, TheMcpSdkClientDrivesTheWindow) {
  auto node = testbed::peers::find_node();
  auto modules = testbed::peers::node_modules();
  ASSERT_TRUE(node && modules) << testbed::peers::install_hint();
  LiveEndpoint e;
  base::process::Options o;
  o.argv = {node->string(), (fs::path(VELINTO_SOURCE_DIR) / "app/control/tests/mcp_sdk_client.mjs").string(),
            modules->string(), std::to_string(e.endpoint.port), e.endpoint.token, e.tabs[1]};
  auto r = base::process::run(o, std::chrono::seconds(60));
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message);
  boost::system::error_code ec;
  auto v = boost::json::parse(r->out, ec);
  ASSERT_FALSE(ec) << r->out << r->err;

  EXPECT_EQ(v.at("server").at("name"), "velinto");
  const auto& tools = v.at("tools").as_array();
  for (const char* name : {"velinto_list_surfaces", "velinto_read_surface", "velinto_send_to_surface", "velinto_close_surfaces"})
    EXPECT_NE(std::find(tools.begin(), tools.end(), boost::json::value(name)), tools.end()) << name;
  EXPECT_EQ(v.at("listed").at("isError"), false);
  EXPECT_EQ(v.at("listed").at("surfaces").as_array().size(), 2u);
  EXPECT_EQ(v.at("sent").at("isError"), false) << boost::json::serialize(v.at("sent"));
  EXPECT_TRUE(base::testing::eventually([&] { return e.ringOf(1).find("\rfrom-the-sdk\r\n") != std::string::npos; }))
      << e.ringOf(1);
  EXPECT_EQ(v.at("unknownTab").at("isError"), true);
  EXPECT_EQ(v.at("unknownTab").at("text"), "No open tab ZZZZ.");
  EXPECT_TRUE(v.at("transportErrors").as_array().empty()) << boost::json::serialize(v.at("transportErrors"));
  EXPECT_NE(std::string(v.at("badToken").as_string()).find(R"({"error":"Invalid token"})"), std::string::npos)
      << v.at("badToken");
}

TEST(GpuQueue, LockRunnersCommandAndName) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::optional<std::string> command, shown;
  } kCases[] = {
      {"after --", {"kestrum-gpu-lock", "run", "--timeout", "60", "--", "/usr/local/bin/render", "scene.json"},
       "/usr/local/bin/render scene.json", "render"},
      {"without --", {"kestrum-gpu-lock", "run", "--timeout", "60", "/usr/local/bin/render", "scene.json"},
       "60 /usr/local/bin/render scene.json", "60"},
      {"wait", {"kestrum-gpu-lock", "wait"}, "wait", "wait"},
      {"empty command", {"kestrum-gpu-lock", "run", "--"}, "", "kestrum-gpu-lock"},
      {"status is never listed", {"kestrum-gpu-lock", "status"}, std::nullopt, std::nullopt},
      {"no subcommand", {"kestrum-gpu-lock"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto entry = lockRunner(7, c.words, 100);
    ASSERT_EQ(entry.has_value(), c.command.has_value());
    if (!entry) continue;
    EXPECT_EQ(entry->command, *c.command);
    EXPECT_EQ(entry->name, *c.shown);
    EXPECT_EQ(entry->since, 100);
  }
}

TEST(GpuQueue, SnapshotFromTheStatus) {
  const std::vector<GpuQueueEntry> runners = {{11, "b", "b", 300}, {12, "a", "a", std::nullopt},
                                              {13, "c", "c", 200}, {14, "d", "d", std::nullopt}};
  // A holder that is none of the runners and has no name.
  auto s = buildGpuQueueSnapshot(R"({"locked":true,"lock_path":"/tmp/l","holder_pid":4242,"held_seconds":30.4,
      "holder_cpu_seconds":2.5,"competing_consumers":[{"pid":77,"name":"ollama"},{"pid":"x"}]})",
                                 runners, 1000);
  ASSERT_TRUE(s.holder);
  EXPECT_EQ(s.holder->name, "PID 4242");
  EXPECT_EQ(s.holder->command, "PID 4242");
  EXPECT_EQ(s.holder->since, 970);
  EXPECT_EQ(s.lockPath, "/tmp/l");
  EXPECT_EQ(s.holderCPUSeconds, 2.5);
  std::vector<int> order;
  for (const auto& e : s.waiting) order.push_back(e.pid);
  EXPECT_EQ(order, (std::vector<int>{12, 14, 13, 11})) << "no start time first, in listing order; then oldest";
  EXPECT_EQ(s.outside, (std::vector<GpuQueueEntry>{{77, "ollama", "ollama", std::nullopt}}));

  // The holder is the job a runner started: that runner is the holder's.
  auto child = buildGpuQueueSnapshot(R"({"locked":true,"holder_pid":500,"active_process_name":"sleep"})", runners, 1000,
                                     [](int pid) { return pid == 500 ? std::optional<int>(13) : std::nullopt; });
  ASSERT_TRUE(child.holder);
  EXPECT_EQ(child.holder->name, "sleep");
  EXPECT_EQ(child.holder->command, "c");
  EXPECT_EQ(child.holder->since, std::nullopt);
  EXPECT_EQ(child.waiting.size(), 3u);

  auto free = buildGpuQueueSnapshot(R"({"locked":false,"holder_pid":null})", runners, 1000);
  EXPECT_FALSE(free.holder);
  EXPECT_EQ(free.waiting.size(), 4u);
  for (const char* bad : {"", "not json", "[]", "{\"locked\":tru"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(buildGpuQueueSnapshot(bad, runners, 1000), GpuQueueSnapshot{});
  }
}

TEST(GpuQueue, AnswerRows) {
  GpuQueueSnapshot s;
  s.holder = GpuQueueEntry{5, "render", "render scene", 1'800'000'000};
  s.heldSeconds = 12.5;
  s.waiting = {{6, "wait", "wait", std::nullopt}};
  auto v = boost::json::parse(gpuQueueAnswer(s, false));
  EXPECT_EQ(v.at("installed_command"), "missing");
  EXPECT_EQ(v.at("lock_path"), "/tmp/kestrum-gpu.lock");
  EXPECT_EQ(v.at("holder").at("since"), "2027-01-15T08:00:00Z");
  EXPECT_EQ(v.at("holder").at("held_seconds"), 12.5);
  EXPECT_EQ(v.at("waiting").at(0).as_object().size(), 3u) << "no \"since\" without a start time";
  EXPECT_TRUE(v.at("outside_lock").as_array().empty());
  EXPECT_FALSE(boost::json::parse(gpuQueueAnswer({}, true)).as_object().contains("holder"));
}

// The real lock tool: one job holds the lock, one waits; the tool call reports both.
TEST(GpuQueue, ReportsTheRealLockTool) {
  base::testing::ScopedTempDir dir("gpu-queue");
  const std::string lock = (dir.path() / "gpu.lock").string();
  ::setenv("KESTRUM_GPU_LOCK", lock.c_str(), 1);
  const std::string tool = std::string(VELINTO_BIN_DIR) + "/kestrum-gpu-lock";
  auto holder = base::process::spawn({.argv = {tool, "run", "--lock", lock, "--", "sleep", "30"},
                                      .stdout_mode = base::process::Stdio::null, .stderr_mode = base::process::Stdio::null});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(base::testing::eventually([&] { return GpuQueueSnapshot::read().holder.has_value(); }));
  auto waiter = base::process::spawn({.argv = {tool, "run", "--timeout", "60", "--lock", lock, "--", "/bin/sleep", "1"},
                                      .stdout_mode = base::process::Stdio::null, .stderr_mode = base::process::Stdio::null});
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(base::testing::eventually([&] { return !GpuQueueSnapshot::read().waiting.empty(); }));

  boost::asio::io_context io;
  auto main = base::make_io_context_executor(io);
  velinto::terminal::TerminalHost host(*main, {});
  VelintoControl control(host, *main);
  ControlWindow empty;
  empty.workspaces = [] { return std::vector<ControlWorkspace>{}; };
  control.setWindow(empty);
  auto answer = control.execute({"velinto_gpu_queue", "{}", {}});
  ASSERT_FALSE(answer.isError) << answer.text;
  auto v = boost::json::parse(answer.text);
  EXPECT_EQ(v.at("lock_path").as_string(), lock);
  EXPECT_EQ(v.at("holder").at("name"), "sleep");
  EXPECT_EQ(v.at("holder").at("command"), "sleep 30") << "the tool that holds the lock is not waiting";
  // Lock tools that other programs on this machine run at the same time may wait too.
  const boost::json::object* ours = nullptr;
  for (const auto& w : v.at("waiting").as_array())
    if (w.at("pid").as_int64() == waiter->pid()) ours = &w.as_object();
  ASSERT_NE(ours, nullptr) << answer.text;
  EXPECT_EQ(ours->at("command"), "/bin/sleep 1");
  EXPECT_EQ(ours->at("name"), "sleep");
  EXPECT_TRUE(ours->contains("since"));
  ::unsetenv("KESTRUM_GPU_LOCK");
  (void)holder->kill_group(SIGKILL);
  (void)waiter->kill_group(SIGKILL);
}

// The open tool: a terminal opens in the named folder and workspace and runs the first
// message; bad arguments are refused before anything opens.
TEST(ControlEndpoint, OpenToolOpensATabAndHandsItTheFirstMessage) {
  LiveEndpoint e;
  base::testing::ScopedTempDir folder("open-folder");
  auto call = [&](const std::string& args, std::optional<std::string> caller = std::nullopt) {
    std::promise<ToolResult> answer;
    e.main->post([&] {
      e.control->execute({"velinto_new_surface", args, caller}, [&](ToolResult r) { answer.set_value(r); });
    });
    return answer.get_future().get();
  };
  const std::string folderJson = boost::json::serialize(boost::json::value(folder.path().string()));
  auto opened = call(R"({"agent":"Terminal","workspace_id":"main","folder":)" + folderJson +
                     R"(,"prompt":"  echo opened-by-tool > marker.txt  "})");
  ASSERT_FALSE(opened.isError) << opened.text;
  auto v = boost::json::parse(opened.text);
  EXPECT_EQ(v.at("agent"), "terminal");
  EXPECT_EQ(v.at("workspace_id"), "WS");
  EXPECT_EQ(v.at("folder").as_string(), folder.path().string());
  EXPECT_EQ(v.at("prompt"), "terminal");
  ASSERT_EQ(e.opened.size(), 1u);
  EXPECT_FALSE(e.opened[0].focus);
  EXPECT_EQ(v.at("surface_id").as_string(), e.tabs.back());
  EXPECT_TRUE(base::testing::eventually([&] { return fs::exists(folder.path() / "marker.txt"); }))
      << "the first message ran in the new tab's folder";

  const struct {
    const char* name;
    std::string args, error;
  } kRefused[] = {
      {"unknown agent", R"({"agent":"Emacs"})", "Unknown agent emacs."},
      {"unknown workspace", R"({"agent":"terminal","workspace_id":"Elsewhere"})", "No workspace Elsewhere."},
      {"missing folder", R"({"agent":"terminal","folder":"~/no-such-folder-for-velinto"})",
       velinto::settings::expandTilde("~/no-such-folder-for-velinto") + " is not a folder."},
      {"model with pi", R"({"agent":"pi","model":"openai/gpt"})", "model takes provider/model and applies to the velinto agent."},
      {"model without provider", R"({"model":"/gpt"})", "model takes provider/model and applies to the velinto agent."},
      {"the window refuses", R"({"agent":"pi"})", "Only terminals here."},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto r = call(c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.error);
  }
  EXPECT_EQ(e.opened.size(), 2u) << "only the accepted calls reached the window";

  // The same through the `velinto` command, from tab 0: a terminal in its workspace.
  auto viaCommand = e.client({"open", "--agent", "terminal", "--folder", folder.path().string(), "--focus", "--prompt", "echo hi"},
                             e.asTab(0));
  EXPECT_EQ(viaCommand.status.code, 0) << viaCommand.err;
  EXPECT_NE(viaCommand.out.find("\"prompt\" : \"terminal\""), std::string::npos) << viaCommand.out;
  ASSERT_EQ(e.opened.size(), 3u);
  EXPECT_TRUE(e.opened.back().focus);
  EXPECT_EQ(e.opened.back().workspaceId, "WS");
}
