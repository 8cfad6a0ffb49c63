// gpu_lock_status and gpu_lock_run against the real kestrum-gpu-lock on a private lock file.
#include "app/command/agent_environment.hpp"
#include "base/process.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;

class NativeToolsGpuLock : public ToolsTest {
 protected:
  // A holder of the lock: kestrum-gpu-lock running a long sleep.
  base::process::Child holdLock() {
    auto child = base::process::spawn({.argv = {(fs::path(VELINTO_BIN_DIR) / "kestrum-gpu-lock").string(), "run", "--", "sleep", "30"},
                                       .stdout_mode = base::process::Stdio::null,
                                       .stderr_mode = base::process::Stdio::null});
    if (!child) throw std::runtime_error(child.error().message);
    EXPECT_TRUE(base::testing::eventually([&] { 
      // The holder records its pid just after it takes the lock.
      return parsed(run("gpu_lock_status", "{}")).find("holder_pid")->is_number();
    }));
    return std::move(*child);
  }
  fs::path lock_ = root_.path() / "gpu.lock";
  base::testing::ScopedEnv lockEnv_{"KESTRUM_GPU_LOCK", lock_.string()};
};

TEST_F(NativeToolsGpuLock, StatusDocumentFreeAndHeld) {
  const std::string free = run("gpu_lock_status", R"({"ignored":1})");
  kc::Json doc = parsed(free);
  std::vector<std::string> keys;
  for (const auto& m : doc.members) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"acquired_at", "active_pid", "active_process_name", "competing_consumers",
                                            "held_seconds", "holder_cpu_seconds", "holder_pid", "lock_path", "locked",
                                            "process_name"}));
  EXPECT_NE(free.find("\n"), std::string::npos) << "not pretty-printed";
  EXPECT_FALSE(doc.find("locked")->is_true());
  EXPECT_TRUE(doc.find("holder_pid")->is_null());
  EXPECT_EQ(doc.find("lock_path")->text, lock_.string());

  auto holder = holdLock();
  kc::Json held = parsed(run("gpu_lock_status", "{}"));
  EXPECT_TRUE(held.find("locked")->is_true());
  EXPECT_TRUE(held.find("holder_pid")->is_number());
  EXPECT_TRUE(held.find("acquired_at")->is_string());
  holder.terminate();
}

TEST_F(NativeToolsGpuLock, RunWaitsForTheLockUnlessTheCommandIsACpuBuild) {
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"output", R"({"command":"  echo hi"})", "hi\n"},
      {"blank", R"({"command":" \n "})", "error: gpu_lock_run requires a non-empty command."},
      {"not a string", R"({"command":1})", "error: gpu_lock_run requires a non-empty command."},
      {"one byte over the cap", R"({"command":"head -c 51201 /dev/zero | tr '\\0' b"})",
       std::string(51200, 'b') + "\n[Output truncated at 50 KB.]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("gpu_lock_run", c.args), c.want);
  }
  command::setAgentCloudTokenSource([] { return std::optional<std::string>("cloud-secret"); });
  EXPECT_EQ(run("gpu_lock_run", R"({"command":"echo \"[$KESTRUM_CLOUD_TOKEN]\""})"), "[]\n");
  command::setAgentCloudTokenSource({});
  const std::string failed = run("gpu_lock_run", R"({"command":"echo partial; exit 1"})");
  EXPECT_EQ(failed.rfind("error: kestrum-gpu-lock exited with status 1", 0), 0u) << failed;

  base::testing::write_file(workspace_ / "Makefile", "all:\n\t@echo built\n");
  auto holder = holdLock();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("gpu_lock_run", R"({"command":"make -s && echo done","timeout":2})"), "built\ndone\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const std::string waited = run("gpu_lock_run", R"({"command":"echo never","timeout":0.5})");
  EXPECT_EQ(waited.rfind("error: kestrum-gpu-lock timed out", 0), 0u) << waited;
  holder.terminate();
  EXPECT_EQ(run("gpu_lock_run", R"({"command":"echo after"})"), "after\n");
}

}  // namespace
}  // namespace velinto::native::testing
