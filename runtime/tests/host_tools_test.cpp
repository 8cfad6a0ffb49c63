// The GPU tools against the real kestrum-gpu-lock: a run under the lock with its receipt,
// the lock's state while another run holds it, and the refusals before anything runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "rt_fixture.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

class GpuToolsTest : public RtTest {
 protected:
  void SetUp() override {
    RtTest::SetUp();
    ::setenv("KESTRUM_GPU_LOCK_BIN", (fs::path(VELINTO_BIN_DIR) / "kestrum-gpu-lock").c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    lock_ = (root_ / "gpu.lock").string();
  }
  void TearDown() override {
    ::unsetenv("KESTRUM_GPU_LOCK_BIN");
    ::unsetenv("TMPDIR");
    RtTest::TearDown();
  }
  std::string lock_;
};

TEST_F(GpuToolsTest, RunsUnderTheLockWithItsReceipt) {
  const std::string kept = (root_ / "kept-receipt.json").string();
  std::string in = compact(call(1, "gpu_lock_run", {{"command", "  echo on the gpu; echo warn >&2; exit 3"},
                                                     {"lock_path", lock_}, {"timeout", 5}})) + "\n" +
                   compact(call(2, "gpu_lock_run", {{"command", "true"}, {"lock_path", lock_}, {"receipt_path", kept}})) + "\n";
  auto run = run_mcp(in, {"--packs", "ops"});
  std::string report = tool_text(reply_for(run, 1));
  EXPECT_EQ(report.rfind("Command finished with exit code 3.\n\nStdout:\non the gpu\n\nStderr:\nwarn\n\nReceipt:\n{", 0), 0u)
      << report;
  EXPECT_NE(report.find("\"child_exit_code\": 3"), std::string::npos);
  EXPECT_NE(report.find("\"lock_path\": \"" + lock_ + "\""), std::string::npos);
  EXPECT_EQ(tool_text(reply_for(run, 2)).rfind("Command finished with exit code 0.\n\nReceipt:\n", 0), 0u);
  EXPECT_TRUE(fs::exists(kept));  // a named receipt stays
  for (const auto& e : fs::directory_iterator(root_))  // a temporary one does not
    EXPECT_EQ(e.path().filename().string().rfind("gpu-lock-receipt-", 0), std::string::npos) << e.path();

  // Refusals: nothing runs.
  std::string bad = compact(call(1, "gpu_lock_run", {{"command", "   "}})) + "\n" +
                    compact(call(2, "gpu_lock_run", {{"command", "touch " + (root_ / "ran").string()}, {"receipt_path", kept}})) + "\n";
  auto refused = run_mcp(bad, {"--packs", "ops"});
  EXPECT_EQ(tool_text(reply_for(refused, 1)), "invalid_params: command is required");
  EXPECT_EQ(tool_text(reply_for(refused, 2)), "invalid_params: GPU lock receipt destination already exists: " + kept);
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  ::setenv("KESTRUM_GPU_LOCK_BIN", (root_ / "no-such-lock-tool").c_str(), 1);
  auto missing = run_mcp(compact(call(1, "gpu_lock_run", {{"command", "true"}})) + "\n", {"--packs", "ops"});
  EXPECT_EQ(tool_text(reply_for(missing, 1)).rfind("missing_program: ", 0), 0u) << tool_text(reply_for(missing, 1));
}

TEST_F(GpuToolsTest, StatusShowsTheHolder) {
  auto idle = run_mcp(compact(call(1, "gpu_lock_status", {{"lock_path", lock_}})) + "\n", {"--packs", "ops"});
  EXPECT_EQ(parse_json_text(tool_text(reply_for(idle, 1)))->at("locked"), false) << tool_text(reply_for(idle, 1));
  // Another run holds the lock for a while.
  std::thread holder([&] {
    run_mcp(compact(call(1, "gpu_lock_run", {{"command", "sleep 3"}, {"lock_path", lock_}})) + "\n", {"--packs", "ops"});
  });
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto busy = run_mcp(compact(call(1, "gpu_lock_status", {{"lock_path", lock_}})) + "\n", {"--packs", "ops"});
    auto doc = parse_json_text(tool_text(reply_for(busy, 1)));
    seen = doc && doc->at("locked") == true && doc->at("holder_pid").is_number();
  }
  holder.join();
  EXPECT_TRUE(seen) << "the lock was never seen held";
}

TEST_F(GpuToolsTest, ModelPacksZuziAndSwapPause) {
  const fs::path home = root_ / "home";
  fs::create_directories(home / "Models/auk-current/weights");
  fs::create_directories(home / "Models/auk-current/python");
  for (const char* f : {"MANIFEST.json", "generation.json", "runner.py"}) std::ofstream(home / "Models/auk-current" / f) << "x";
  fs::create_directories(home / "Models/sondrift-current");
  std::ofstream(home / "Models/sondrift-current/MANIFEST.json") << "x";
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "PI_CODING_AGENT_DIR=" + agent_dir_.string(),
                                  "ZUZI_BUNDLED_CLI_PATH=" + (root_ / "no-zuzi").string()};
  std::string in = compact(call(1, "kestrum_artifacts", {{"action", "list"}})) + "\n" +
                   compact(call(2, "zuzi_workspaces")) + "\n" + compact(call(3, "quistel", {{"action", "inspect"}})) + "\n";
  CommandSpec cmd{rt_binary(), {"mcp", "--packs", "ops"}, env, std::nullopt};
  auto r = run_command_with_timeout(cmd, in, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  McpRun run;
  for (auto line : split_lines(r->out)) run.lines.emplace_back(line);
  auto packs = parse_json_text(tool_text(reply_for(run, 1)));
  ASSERT_TRUE(packs && packs->is_array()) << tool_text(reply_for(run, 1));
  const auto& a = packs->as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].at("executionMode"), "not-installed");
  EXPECT_EQ(a[0].at("missingFiles").as_array().size(), 6u);
  EXPECT_EQ(a[1].at("isInstalledLocally"), true);
  EXPECT_EQ(a[1].at("executionMode"), "local-native");
  EXPECT_EQ(a[1].at("remoteFallbackRoute"), "tolvane/kestrum-auk");
  EXPECT_EQ(a[2].at("executionMode"), "remote-gateway");
  EXPECT_EQ(compact(a[2].at("missingFiles")),
            R"(["generation.json","sd-native","dit-bf16.gguf","t5-q8.gguf","metaclip-text-f32.gguf","vae-f32.gguf"])");
  EXPECT_EQ(a[2].at("localPath"), json::value((home / "Models/sondrift-current").string()));
  EXPECT_EQ(tool_text(reply_for(run, 2)).rfind("missing_program: ", 0), 0u) << tool_text(reply_for(run, 2));
  EXPECT_EQ(tool_text(reply_for(run, 3)).rfind("unsupported: ", 0), 0u);
}

}  // namespace
}  // namespace velinto_rt::testing
