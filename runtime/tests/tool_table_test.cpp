// The tool table and the tools that start programs: tools.toml parsing and validation,
// the compiled-in catalogue against specs/ on disk, proxy mode's search and call, exec
// tools run against small fake programs, and brisel tools against the real brisel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/tests/test_support.hpp"
#include "rt_fixture.hpp"
#include "runtime/command_tools.hpp"
#include "runtime/store_bridge.hpp"
#include "runtime/tool_specs.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_program(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

using base::testing::ScopedEnv;

// ------------------------------------------------------------ parse and validate

TEST(ToolSpecs, ValidationMessages) {
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"tool = { name = \"a\" }", "tools.toml: no [[tool]] entries"},
      {"other = 1", "tools.toml: no [[tool]] entries"},
      {"[[tool]]\ndescription = \"x\"", "tool without name"},
      {"tool = [1]", "tool without name"},
      {"[[tool]]\nname = \"a\"\n[[tool]]\nname = \"a\"\nhandler = \"bogus\"", "duplicate tool a"},
      {"[[tool]]\nname = \"a\"\nhandler = \"shell\"", "a: unknown handler shell"},
      {"[[tool]]\nname = \"a\"\nhandler = \"\"", "a: unknown handler "},
      {"[[tool]]\nname = \"a\"\nhandler = \"exec\"", "a: exec handler needs argv"},
      {"[[tool]]\nname = \"a\"\nhandler = \"brisel\"\nargv = []", "a: brisel handler needs argv"},
      {"[[tool]]\nname = \"a\"\nhandler = \"exec\"\nargv = [1, 2]", "a: exec handler needs argv"},
      {"[[tool]]\nname = \"a\"\ninput.x = {}\nrequired = [\"x\", \"y\"]", "a: required y is not an input"},
      {"[[tool]]\nname = \"a\"\nrequired = [\"x\"]", "a: required x is not an input"},
      {"[[tool]]\nname = \"a\"\ninput.x = {}\nrequired = [3]", "a: required  is not an input"},
  };
  for (const auto& c : cases) {
    auto r = parse_tool_specs(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().code, "invalid_specs");
    EXPECT_EQ(r.error().message, c.error) << c.doc;
  }
  auto bad = parse_tool_specs("[[tool]\nname = ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("tools.toml: ", 0), 0u) << bad.error().message;
  EXPECT_NE(bad.error().message.find("line 1"), std::string::npos) << bad.error().message;
  auto empty = parse_tool_specs("tool = []");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(ToolSpecs, ValuesAndDefaults) {
  const std::string doc = R"(
[[tool]]
name = "t"
pack = ""
timeout = 2.5
ok_exit = [0, 2, "x", 1.0]
input.zeta = { type = "number", default = nan }
input.alpha = { type = "string", description = "second in the text, first in the alphabet" }
input.when = { type = "string", default = 1979-05-27T07:32:00Z }
required = []
flag.one = ["--one"]
flag.two = true
flag.three = ["--on", "--off"]
env.B = "{alpha}"
env.A = 3

[[tool]]
name = "u"
timeout = -1
ok_exit = []
optional = "yes"

[[tool]]
name = "v"
timeout = 0
optional = true
)";
  auto r = parse_tool_specs(doc);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& t = (*r)[0];
  EXPECT_EQ(t.pack, "");
  EXPECT_EQ(t.handler, "native");
  EXPECT_EQ(t.timeout, 30u);
  EXPECT_EQ(t.ok_exit, (std::vector<std::int32_t>{0, 2}));
  // Keys keep the order they were written in; nan becomes null; a date-time its text.
  EXPECT_EQ(compact(t.input_schema),
            R"({"type":"object","properties":{"zeta":{"type":"number","default":null},)"
            R"("alpha":{"type":"string","description":"second in the text, first in the alphabet"},)"
            R"("when":{"type":"string","default":"1979-05-27T07:32:00Z"}}})");
  ASSERT_EQ(t.flag.size(), 3u);
  EXPECT_EQ(t.flag[0].name, "one");
  EXPECT_EQ(t.flag[0].on, "--one");
  EXPECT_FALSE(t.flag[0].off);
  EXPECT_EQ(t.flag[1].on, "");
  EXPECT_EQ(t.flag[2].off, "--off");
  ASSERT_EQ(t.env.size(), 2u);
  EXPECT_EQ(t.env[0], (std::pair<std::string, std::string>{"B", "{alpha}"}));
  EXPECT_EQ(t.env[1].second, "");
  EXPECT_EQ((*r)[1].pack, "core");
  EXPECT_EQ((*r)[1].timeout, 30u);
  EXPECT_TRUE((*r)[1].ok_exit.empty());
  EXPECT_FALSE((*r)[1].optional);
  EXPECT_EQ((*r)[2].timeout, 0u);
  EXPECT_TRUE((*r)[2].optional);
  EXPECT_EQ((*r)[2].ok_exit, std::vector<std::int32_t>{0});
}

TEST(ToolSpecs, CanonicalCatalogue) {
  const fs::path specs = fs::path(VELINTO_SOURCE_DIR) / "specs";
  // The program serves exactly the text in specs/ (a stale build would drift).
  EXPECT_EQ(embedded_tools_toml(), slurp(specs / "tools.toml"));
  EXPECT_EQ(embedded_runtime_rules(), slurp(specs / "rules/runtime.md"));
  EXPECT_EQ(embedded_runtime_rules().size(), 1846u);

  const auto& table = tool_table();
  ASSERT_EQ(table.size(), 80u);
  EXPECT_EQ(table.front().name, "thread_info");
  EXPECT_EQ(table.back().name, "tool_call");
  for (std::size_t i = 0; i + 1 < table.size(); ++i)
    if (table[i].name == "memory_remove") {
      EXPECT_EQ(table[i + 1].name, "session_outline");
    }
  std::map<std::string, int> packs, handlers;
  std::vector<std::string> pack_order;
  for (const auto& t : table) {
    if (packs[t.pack]++ == 0) pack_order.push_back(t.pack);
    ++handlers[t.handler];
    EXPECT_FALSE(t.description.empty()) << t.name;
    if (t.handler == "exec") {
      EXPECT_TRUE(t.program.has_value()) << t.name;
    }
  }
  EXPECT_EQ(pack_order, (std::vector<std::string>{"core", "memory", "ops", "monitor", "quenchet", "mail", "media",
                                                  "brisel", "proxy"}));
  EXPECT_EQ(packs, (std::map<std::string, int>{{"core", 15}, {"memory", 13}, {"ops", 8}, {"monitor", 7},
                                               {"quenchet", 12}, {"mail", 9}, {"media", 6}, {"brisel", 8},
                                               {"proxy", 2}}));
  EXPECT_EQ(handlers, (std::map<std::string, int>{{"native", 55}, {"brisel", 5}, {"exec", 20}}));
}

// ------------------------------------------------------------ program search and paths

TEST(CommandTools, ToolSearchPathAndHomeExpansion) {
  {
    ScopedEnv home("HOME", "/Users/a"), path("PATH", "/usr/bin::/custom:/bin");
    EXPECT_EQ(augmented_tool_path(),
              "/Users/a/.local/bin:/Users/a/.pi/agent/bin:/Users/a/.local/share/pi-node/current/bin:"
              "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin:/custom");
    EXPECT_EQ(expand_home_path("~/notes/a.txt"), "/Users/a/notes/a.txt");
    for (const char* same : {"~", "~user/x", "a/~/b", ""}) EXPECT_EQ(expand_home_path(same), same);
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(augmented_tool_path().rfind("/.local/bin:/.pi/agent/bin:/.local/share/pi-node/current/bin:", 0), 0u);
}

TEST(CommandTools, TemplatesAndArgumentText) {
  json::object args{{"s", "x"}, {"n", 2.5}, {"i", 3}, {"b", false}, {"e", ""}, {"a", json::array{1}}};
  struct Case {
    std::string tmpl;
    std::string out;  // "!" + message for a failure
  };
  const Case cases[] = {
      {"--to={s}", "--to=x"}, {"{n}/{i}", "2.5/3"}, {"{b}", "false"},     {"{e}", "!e is required"},
      {"{a}", "!a is required"}, {"{missing}", "!missing is required"}, {"a{s", "a{s"}, {"plain", "plain"},
  };
  for (const auto& c : cases) {
    auto r = expand_tool_template(c.tmpl, args);
    if (c.out[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.tmpl;
      EXPECT_EQ(r.error().code, "invalid_params");
      EXPECT_EQ(r.error().message, c.out.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << c.tmpl;
      EXPECT_EQ(*r, c.out);
    }
  }
  std::vector<std::string> line;
  json::object spread{{"args", json::array{"x", 2, true, "", json::object{{"k", 1}}}}};
  ASSERT_TRUE(expand_argv_item("{args...}", spread, line).ok());
  EXPECT_EQ(line, (std::vector<std::string>{"x", "2", "true", "\"\"", "{\"k\":1}"}));
  ASSERT_TRUE(expand_argv_item("{nothing...}", spread, line).ok());
  EXPECT_EQ(line.size(), 5u);
}

TEST_F(RtTest, ProgramLookupAndWorkingFolder) {
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  write_program(bin / "runnable", "echo hi");
  std::ofstream(bin / "not-runnable") << "echo hi\n";
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(find_program("runnable"), bin / "runnable");
  EXPECT_EQ(find_program((bin / "runnable").string()), bin / "runnable");
  // A file without execute permission is not a program (it would fail to start anyway).
  EXPECT_EQ(find_program("not-runnable"), std::nullopt);
  EXPECT_EQ(find_program((bin / "not-runnable").string()), std::nullopt);
  EXPECT_EQ(find_program((bin / "absent").string()), std::nullopt);
  {
    ScopedEnv var("RT_TEST_PROGRAM", std::nullopt);
    EXPECT_EQ(resolve_tool_program("$RT_TEST_PROGRAM|no-such-program|runnable"), "runnable");
    EXPECT_EQ(resolve_tool_program("$RT_TEST_PROGRAM|no-such-program|also-not"), "no-such-program");
  }
  ScopedEnv var("RT_TEST_PROGRAM", "/chosen");
  EXPECT_EQ(resolve_tool_program("$RT_TEST_PROGRAM|runnable"), "/chosen");

  EXPECT_EQ(resolve_tool_cwd({{"cwd", "  /tmp/../tmp  "}}, "/fb"), fs::canonical("/tmp").string());
  EXPECT_EQ(resolve_tool_cwd({{"cwd", (bin / "runnable").string()}}, "/fb"), "/fb");
  EXPECT_EQ(resolve_tool_cwd({{"cwd", 5}}, "/fb"), "/fb");

  EXPECT_EQ(*run_program_checked("runnable", {"x"}, std::nullopt, std::chrono::seconds(5)), "hi");
  write_program(bin / "failing", "echo out; echo '  bad thing  ' >&2; exit 4");
  auto failed = run_program_checked((bin / "failing").string(), {"first", "second"}, std::nullopt,
                                    std::chrono::seconds(5));
  EXPECT_EQ(failed.error().message, "failing first exited 4: bad thing");
  EXPECT_EQ(run_program_checked("no-such-program", {}, std::nullopt, std::chrono::seconds(5)).error().message,
            "no-such-program is not installed");
}

TEST_F(RtTest, ProjectNames) {
  fs::path main = root_ / "main-checkout";
  fs::create_directories(main / "deep");
  ASSERT_EQ(std::system(("git init -q " + main.string() + " && git -C " + main.string() +
                         " -c user.email=a@b -c user.name=a commit -q --allow-empty -m x && git -C " +
                         main.string() + " worktree add -q " + (root_ / "linked").string())
                            .c_str()),
            0);
  EXPECT_EQ(project_name_for_dir(main / "deep"), "main-checkout");
  EXPECT_EQ(project_name_for_dir(root_ / "linked"), "main-checkout");
  EXPECT_EQ(project_name_for_dir("/"), "default");
  fs::path far = root_ / "far";
  for (int i = 0; i < 20; ++i) far /= "d" + std::to_string(i);
  fs::create_directories(far);
  EXPECT_EQ(project_name_for_dir(far), "d19");
}

// ------------------------------------------------------------ proxy mode

TEST_F(RtTest, ProxyModeSearchesAndCallsHiddenTools) {
  std::string in;
  in += R"({"id":1,"method":"tools/list"})"
        "\n";
  in += compact(call(2, "tool_search", {{"query", "GPU lock"}})) + "\n";
  in += compact(call(3, "tool_search", {{"query", "gpu"}, {"limit", 0}})) + "\n";
  in += compact(call(4, "tool_search", {{"query", "mail"}, {"limit", 2.5}})) + "\n";
  in += compact(call(5, "tool_search", {{"query", " - "}})) + "\n";
  in += compact(call(6, "tool_call", {{"name", "tool_search"}})) + "\n";
  in += compact(call(7, "tool_call", {{"name", 5}})) + "\n";
  in += compact(call(8, "tool_call", {{"name", "mail_accounts"}, {"arguments", "x"}})) + "\n";
  in += compact(call(9, "mail_accounts")) + "\n";
  auto run = run_mcp(in, {"--packs", "all", "--proxy"});
  ASSERT_EQ(run.lines.size(), 9u) << run.err;

  std::vector<std::string> listed;
  const json::value list_reply = reply_for(run, 1);
  for (const auto& t : member(member(list_reply, "result"), "tools")->get_array())
    listed.push_back(text_or(member(t, "name")));
  EXPECT_EQ(listed.size(), 30u);  // core 15, memory 13, proxy 2
  EXPECT_EQ(listed.back(), "tool_call");

  auto results = [&](int id) { return parse_json_text(tool_text(reply_for(run, id)))->at("tools").as_array(); };
  auto gpu = results(2);
  ASSERT_GE(gpu.size(), 2u);
  EXPECT_EQ(gpu[0].at("name"), "gpu_lock_run");  // both score 6; ties go by name
  EXPECT_EQ(gpu[1].at("name"), "gpu_lock_status");
  EXPECT_EQ(gpu[1].at("inputSchema").at("properties").at("lock_path").at("type"), "string");
  EXPECT_TRUE(results(3).empty());
  EXPECT_EQ(results(4).size(), 8u);  // 2.5 is no limit: the default 8
  auto all = results(5);
  EXPECT_EQ(all.size(), 80u - 30u);  // every hidden tool, by name, no schema
  EXPECT_EQ(all[0].at("name"), "brisel_dream");
  EXPECT_EQ(all[0].as_object().size(), 2u);
  EXPECT_EQ(tool_text(reply_for(run, 6)), "invalid_params: tool_call runs the tools tool_search finds");
  EXPECT_EQ(tool_text(reply_for(run, 7)), "unknown_tool: unknown tool ");
  // A hidden tool runs through tool_call and by its own name alike.
  EXPECT_EQ(tool_text(reply_for(run, 8)).rfind("missing_program: mail_accounts needs ", 0), 0u)
      << tool_text(reply_for(run, 8));
  EXPECT_EQ(tool_text(reply_for(run, 9)), tool_text(reply_for(run, 8)));

  // Without proxy mode the proxy tools do not exist.
  auto plain = run_mcp(compact(call(1, "tool_search", {{"query", "x"}})) + "\n", {"--packs", "all"});
  EXPECT_EQ(tool_text(reply_for(plain, 1)), "unknown_tool: unknown tool tool_search");
  auto core = run_mcp(compact(call(1, "tool_search", {{"query", "gpu"}})) + "\n", {"--packs", "core", "--proxy"});
  EXPECT_EQ(tool_text(reply_for(core, 1)), "{\n  \"tools\": []\n}");
}

// ------------------------------------------------------------ exec tools

class ExecTools : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    // The fake mail and identity programs print their arguments one per line, or act
    // on a few magic first words.
    fake_ = root_ / "fake-cli";
    write_program(fake_,
                  "case \"$1\" in\n"
                  "  read) [ \"$3\" = boom ] && { echo boom; exit 3; } ;;\n"
                  "  accounts) echo '{\"accounts\":[\"a@example.com\"]}'; exit 0 ;;\n"
                  "  flood) head -c 9000000 /dev/zero | tr '\\0' x; exit 0 ;;\n"
                  "esac\n"
                  "printf '%s\\n' \"$@\"; [ -t 0 ] || cat");
    ::setenv("KESTRUM_MAIL_BIN", fake_.c_str(), 1);
    ::setenv("QUENCHET_BIN", fake_.c_str(), 1);
    ::setenv("KESTRUM_ORN_BIN", fake_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"KESTRUM_MAIL_BIN", "QUENCHET_BIN", "KESTRUM_ORN_BIN"}) ::unsetenv(v);
    RtTest::TearDown();
  }
  fs::path fake_;
};

TEST_F(ExecTools, CommandLinesFromTheTable) {
  struct Case {
    std::string tool;
    json::object args;
    std::string text;  // the tool's text: the fake's argument lines, or the error
  };
  const Case cases[] = {
      {"mail_send", {{"account", "a"}, {"to", "b"}, {"subject", "c"}}, "send\na\n--to=b\n--subject=c"},
      {"mail_send", {{"account", "a"}, {"subject", "c"}}, "invalid_params: to is required"},
      {"mail_send",
       {{"account", "a"}, {"to", "b"}, {"subject", "c"}, {"signature", false}, {"confirm_send", true}},
       "send\na\n--to=b\n--subject=c\n--no-signature\n--confirm-send"},
      {"mail_search",
       {{"query", "from:x"}, {"limit", 5}, {"account", "a"}},
       "search\na\n--json\n--limit=5\n--\nfrom:x"},
      {"quenchet_workspace",
       {{"action", "mail-search"}, {"max", 3}, {"limit", 2}},
       "workspace\nmail-search\n--json\n--max\n2\n--max\n3"},
      {"quenchet_cloud", {{"provider", "fal"}, {"args", json::array{"x", 2, true, "", json::object{{"k", 1}}}}},
       "fal\nx\n2\ntrue\n\"\"\n{\"k\":1}\n--json"},
      {"quenchet_cloud", {{"provider", "fal"}, {"args", json::array{"ls"}}, {"json", false}}, "fal\nls"},
      {"quenchet_exec", {{"capability", "c"}, {"command", json::array{"ls", "-l"}}, {"data", ""}},
       "exec\n--capability\nc\n--\nls\n-l"},
      {"quenchet_inventory", {{"limit", false}, {"query", ""}, {"offset", 0}}, "inventory\n--json\n--offset\n0"},
      {"kestrum_orn", {{"mode", "ask"}, {"stdin_json", "{\"a\":1}"}, {"decide", true}},
       "--json\n--decide\nask\n{\"a\":1}"},
      {"mail_accounts", {}, "{\n  \"accounts\": [\n    \"a@example.com\"\n  ]\n}"},
      {"mail_read", {{"account", "a"}, {"message_id", "boom"}}, ""},  // checked below
      // A value standing alone as an argument must not pass for a switch.
      {"mail_read", {{"account", "--output=/etc/passwd"}, {"message_id", "m"}},
       "invalid_params: account must not start with \"-\""},
      {"quenchet_sign", {{"capability", "c"}, {"payload_file", "-"}},
       "invalid_params: payload_file must not start with \"-\""},
      {"quenchet_sign", {{"capability", "c"}, {"payload_file", "a-b"}}, "sign\nc\n--payload\na-b"},
      {"quenchet_sign", {{"capability", "-c"}}, "invalid_params: capability must not start with \"-\""},
  };
  std::string in;
  int id = 0;
  for (const auto& c : cases) in += compact(call(++id, c.tool, c.args)) + "\n";
  auto run = run_mcp(in, {"--packs", "all"});
  ASSERT_EQ(run.lines.size(), std::size(cases)) << run.err;
  id = 0;
  for (const auto& c : cases) {
    std::string text = tool_text(reply_for(run, ++id));
    if (c.tool == "mail_read" && c.text.empty()) {
      EXPECT_EQ(text, "exec_failed: mail_read " + fake_.string() + " exited exit status: 3: boom");
      continue;
    }
    EXPECT_EQ(text, c.text) << c.tool << " " << compact(c.args);
  }
}

TEST_F(ExecTools, TimeLimitSignalsOutputCapAndMissingPrograms) {
  auto spec = [](const std::string& toml) { return parse_tool_specs(toml).value().at(0); };
  write_program(root_ / "sleeper", "sleep 30");
  auto slow = spec("[[tool]]\nname = \"slow\"\nhandler = \"exec\"\nprogram = \"" + (root_ / "sleeper").string() +
                   "\"\nargv = [\"x\"]\ntimeout = 0\n");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_command_tool(slow, {}).error().message, "slow timed out after 0s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  write_program(root_ / "killer", "kill -9 $$");
  auto killed = spec("[[tool]]\nname = \"k\"\nhandler = \"exec\"\nprogram = \"" + (root_ / "killer").string() +
                     "\"\nargv = [\"x\"]\n");
  EXPECT_EQ(run_command_tool(killed, {}).error().message,
            "k " + (root_ / "killer").string() + " exited signal: 9 (SIGKILL): ");

  write_program(root_ / "three", "echo '{\"partial\":true}'; exit 3");
  auto lenient = spec("[[tool]]\nname = \"l\"\nhandler = \"exec\"\nprogram = \"" + (root_ / "three").string() +
                      "\"\nargv = [\"x\"]\nok_exit = [0, 3]\nstdin = \"@args\"\n");
  EXPECT_EQ(compact(run_command_tool(lenient, {}).value()), R"({"partial":true})");

  // Nine megabytes of output stop at the cap instead of growing the server.
  auto flood = spec("[[tool]]\nname = \"f\"\nhandler = \"exec\"\nprogram = \"" + fake_.string() +
                    "\"\nargv = [\"flood\"]\n");
  auto text = run_command_tool(flood, {}).value().at("text").as_string();
  EXPECT_LT(text.size(), kToolOutputCap + 100);
  EXPECT_NE(std::string(text).find("[output truncated at 8388608 bytes]"), std::string::npos);

  std::ofstream(root_ / "plain-file") << "echo hi\n";
  auto not_runnable = spec("[[tool]]\nname = \"p\"\nhandler = \"exec\"\nprogram = \"" +
                           (root_ / "plain-file").string() + "\"\nargv = [\"x\"]\n");
  EXPECT_EQ(run_command_tool(not_runnable, {}).error().code, "missing_program");
  auto no_program = spec("[[tool]]\nname = \"n\"\nhandler = \"exec\"\nargv = [\"x\"]\n");
  EXPECT_EQ(run_command_tool(no_program, {}).error().message, "n has no program");
}

// ------------------------------------------------------------ brisel tools

TEST_F(RtTest, BriselToolsRunTheRealStore) {
  const std::string brisel = (fs::path(VELINTO_BIN_DIR) / "brisel").string();
  fs::create_directories(agent_dir_ / "brisel");
  // Tool calls run side by side; the first creates the store alone, since two brisel
  // processes creating one fresh database at once may meet a locked database.
  std::string first = compact(call(1, "memory_remove", {{"uri", "brisel://memory/global"}, {"old_text", "zzz"}})) + "\n";
  std::string in = compact(call(2, "session_search", {{"query", "hello"}, {"limit", 3}})) + "\n" +
                   compact(call(3, "memory_add", {{"uri", "brisel://memory/global"}, {"content", "x"}})) + "\n";
  {
    ScopedEnv bin("BRISEL_BIN", brisel);
    auto created = run_mcp(first, {"--packs", "memory"});
    ASSERT_EQ(created.lines.size(), 1u) << created.err;
    EXPECT_EQ(parse_json_text(tool_text(reply_for(created, 1)))->at("status"), "not_found") << created.lines[0];
    auto run = run_mcp(in, {"--packs", "memory"});
    ASSERT_EQ(run.lines.size(), 2u) << run.err;
    EXPECT_EQ(tool_text(reply_for(run, 2)), "[]");
    // The engine's remember verb stores the memory and answers with its uri.
    auto added = parse_json_text(tool_text(reply_for(run, 3)));
    ASSERT_TRUE(added) << tool_text(reply_for(run, 3));
    EXPECT_EQ(added->at("status"), "ok");
    EXPECT_EQ(added->at("uri"), "brisel://memory/global");
    EXPECT_TRUE(store_database_available());
  }
  {
    ScopedEnv bin("BRISEL_BIN", (root_ / "no-brisel-here").string());
    auto run = run_mcp(compact(call(1, "session_search", {{"query", "x"}})) + "\n", {"--packs", "memory"});
    EXPECT_EQ(tool_text(reply_for(run, 1)).rfind("io: ", 0), 0u) << run.lines[0];
  }
  {
    // task_handoff checks its arguments first, then hands the request to the store.
    ScopedEnv bin("BRISEL_BIN", brisel);
    std::string handoff = compact(call(1, "task_handoff", {{"action", "record"}, {"decision", "ship"}})) + "\n" +
                          compact(call(2, "task_handoff", {{"action", "supersede"}, {"decision", "x"}})) + "\n" +
                          compact(call(3, "task_handoff", {{"action", "record"}})) + "\n" +
                          compact(call(4, "task_handoff", {{"action", "read"}, {"topic", nullptr}})) + "\n";
    auto run = run_mcp(handoff, {"--packs", "core", "--session", "handoff-session"});
    EXPECT_EQ(tool_text(reply_for(run, 1)), "invalid_params: topic is required for record");
    EXPECT_EQ(tool_text(reply_for(run, 2)), "invalid_params: replaces is required for supersede");
    EXPECT_EQ(tool_text(reply_for(run, 3)), "invalid_params: decision is required");
    // The store's handoff verb reads the session's (empty) decision record.
    auto read = parse_json_text(tool_text(reply_for(run, 4)));
    ASSERT_TRUE(read) << tool_text(reply_for(run, 4));
    EXPECT_EQ(compact(read->at("decisions")), "[]");
    EXPECT_EQ(read->at("task"), "handoff-session");
  }
  ScopedEnv bin("BRISEL_BIN", std::nullopt), home("HOME", root_.string());
  auto run = run_mcp(compact(call(1, "session_search", {{"query", "x"}})) + "\n", {"--packs", "memory"});
  EXPECT_EQ(tool_text(reply_for(run, 1)), "brisel_missing: brisel is not installed");
  EXPECT_FALSE(store_database_available());
}

}  // namespace
}  // namespace velinto_rt::testing
