#include "rt_fixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/thread_ops.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {

void RtTest::SetUp() {
  char tmpl[] = "/tmp/velinto-rt-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  agent_dir_ = root_ / "agent";
  ::setenv("PI_CODING_AGENT_DIR", agent_dir_.c_str(), 1);
  ::unsetenv("PI_SESSION_REGISTRY");
  ::unsetenv("PI_SESSION_ROLE");
}

void RtTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string rt_binary() { return (std::filesystem::path(VELINTO_BIN_DIR) / "velinto-rt").string(); }

std::string testverbs_binary() { return (std::filesystem::path(VELINTO_BIN_DIR) / "velinto-rt-testverbs").string(); }

namespace {
RtRun run_program(const std::string& program, const std::vector<std::string>& args);
}

RtRun run_rt(const std::vector<std::string>& args) { return run_program(rt_binary(), args); }
RtRun run_testverbs(const std::vector<std::string>& args) { return run_program(testverbs_binary(), args); }

namespace {
RtRun run_program(const std::string& program, const std::vector<std::string>& args) {
  CommandSpec cmd{program, args, std::nullopt, std::nullopt};
  auto r = run_command_with_timeout(cmd, std::nullopt, std::chrono::seconds(30));
  RtRun run;
  if (!r) {
    run.err = r.error().message;
    return run;
  }
  run.status = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  run.out = r->out;
  run.err = r->err;
  if (auto v = parse_json_text(r->out)) run.doc = *v;
  return run;
}
}  // namespace

std::string make_thread(const std::string& session, const std::string& harness) {
  auto b = ensure_thread_for_session(harness, session, "/tmp", std::nullopt);
  EXPECT_TRUE(b.ok()) << (b ? "" : b.error().message);
  return b ? b->record.thread_id : "";
}

McpRun run_mcp(const std::string& input, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"mcp"};
  args.insert(args.end(), options.begin(), options.end());
  CommandSpec cmd{rt_binary(), args, std::nullopt, std::nullopt};
  auto r = run_command_with_timeout(cmd, input, std::chrono::seconds(60));
  McpRun run;
  if (!r) {
    run.err = r.error().message;
    return run;
  }
  run.status = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  run.err = r->err;
  for (auto line : split_lines(r->out))
    if (!line.empty()) run.lines.emplace_back(line);
  return run;
}

json::value call(int id, const std::string& tool, json::object arguments) {
  return json::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools/call"},
                      {"params", json::object{{"name", tool}, {"arguments", std::move(arguments)}}}};
}

json::value reply_for(const McpRun& run, int id) {
  for (const auto& line : run.lines) {
    auto v = parse_json_text(line);
    if (v && member(*v, "id") && *member(*v, "id") == json::value(id)) return *v;
  }
  return nullptr;
}

std::string tool_text(const json::value& reply) {
  const json::value* content = member(member(reply, "result"), "content");
  if (!content || !content->is_array() || content->get_array().empty()) return "<no content>";
  return text_or(member(content->get_array()[0], "text"));
}

bool tool_failed(const json::value& reply) { return is_true(member(member(reply, "result"), "isError")); }

}  // namespace velinto_rt::testing
