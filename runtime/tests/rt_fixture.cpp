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

RtRun run_rt(const std::vector<std::string>& args) {
  CommandSpec cmd{rt_binary(), args, std::nullopt, std::nullopt};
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

std::string make_thread(const std::string& session, const std::string& harness) {
  auto b = ensure_thread_for_session(harness, session, "/tmp", std::nullopt);
  EXPECT_TRUE(b.ok()) << (b ? "" : b.error().message);
  return b ? b->record.thread_id : "";
}

}  // namespace velinto_rt::testing
