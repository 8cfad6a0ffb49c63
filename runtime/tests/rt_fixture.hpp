// Test fixture: a private Pi agent directory per test, and a runner for the real
// velinto-rt executable.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt::testing {

class RtTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path root_;
  std::filesystem::path agent_dir_;
};

struct RtRun {
  int status = -1;  // exit status
  std::string out, err;
  json::value doc;  // parsed stdout (null when it is not JSON)
};

std::string rt_binary();
RtRun run_rt(const std::vector<std::string>& args);
// velinto-rt-testverbs: transcript, personas, sessions, socket serve, thread-prune.
std::string testverbs_binary();
RtRun run_testverbs(const std::vector<std::string>& args);
// Registers a thread for (harness, session) and returns its id.
std::string make_thread(const std::string& session, const std::string& harness = "claude");

// A whole `velinto-rt mcp` session: `input` on its standard input, the reply lines back.
struct McpRun {
  int status = -1;
  std::vector<std::string> lines;  // reply lines, in the order written
  std::string err;
};
McpRun run_mcp(const std::string& input, const std::vector<std::string>& options = {});
json::value call(int id, const std::string& tool, json::object arguments = {});
// The reply to `id` among the lines (tool calls may answer out of order).
json::value reply_for(const McpRun& run, int id);
std::string tool_text(const json::value& reply);
bool tool_failed(const json::value& reply);

}  // namespace velinto_rt::testing
