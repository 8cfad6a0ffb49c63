// The transcript reader over transcripts written by the real agent programs, each run
// against the scripted endpoint with a tool round trip ("[tool] run echo hi").
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/transcript.hpp"
#include "runtime/util.hpp"
#include "testing/peers/peers.hpp"

namespace velinto_rt {
namespace {

namespace fs = std::filesystem;
using namespace testbed::peers;

std::vector<fs::path> jsonl_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".jsonl") out.push_back(it->path());
  return out;
}

class TranscriptPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDir>("velinto-rt-transcripts");
    auto ep = ScriptedEndpoint::start();
    ASSERT_TRUE(ep) << ep.error().message;
    endpoint_ = std::move(*ep);
  }
  std::vector<TranscriptEntry> read_only_transcript(const fs::path& root) {
    auto files = jsonl_files(root);
    if (std::getenv("VELINTO_RT_KEEP_TRANSCRIPT") && !files.empty())
      fs::copy_file(files.front(), "/tmp/last-transcript.jsonl", fs::copy_options::overwrite_existing);
    EXPECT_EQ(files.size(), 1u) << root;
    if (files.empty()) return {};
    return read_transcript_entries(*read_text_file(files.front()));
  }
  // The user prompt, the tool call, its result and the final answer, in that order. The
  // tool's output depends on the machine (Codex's sandbox may refuse to run), so the
  // result is checked against what it says: an error exactly when it reports a failure.
  void expect_round_trip(const std::vector<TranscriptEntry>& entries, const std::string& tool) {
    int stage = 0;
    for (const auto& e : entries) {
      if (stage == 0 && e.role == "user" && e.text.find("[tool] run echo hi") != std::string::npos) stage = 1;
      if (stage == 1 && e.role == "assistant" && !e.tool_calls.empty() && e.tool_calls[0].name == tool) stage = 2;
      if (stage == 2 && e.role == "tool" && e.tool_name == tool) {
        bool ran = e.text == "hi" || e.text.find("exited with code 0") != std::string::npos;
        EXPECT_EQ(e.is_error, !ran) << e.text;
        stage = 3;
      }
      if (stage == 3 && e.role == "assistant" && e.text.rfind("Tool said: ", 0) == 0) stage = 4;
    }
    EXPECT_EQ(stage, 4);
  }
  std::unique_ptr<ScratchDir> scratch_;
  std::unique_ptr<ScriptedEndpoint> endpoint_;
};

TEST_F(TranscriptPeers, ClaudeCodeSessionTranscript) {
  auto setup = claude_code(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  auto run = run_agent(*setup, {"-p", "[tool] run echo hi", "--output-format", "stream-json", "--verbose",
                                "--allowedTools", "Bash(echo:*)"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  auto entries = read_only_transcript(setup->config_dir / "projects");
  expect_round_trip(entries, "Bash");
}

TEST_F(TranscriptPeers, CodexRolloutTranscript) {
  auto setup = codex(scratch_->path(), endpoint_->port());
  ASSERT_TRUE(setup) << setup.error().message;
  auto run = run_agent(*setup, {"exec", "--json", "--skip-git-repo-check", "[tool] run echo hi"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  auto entries = read_only_transcript(setup->config_dir / "sessions");
  expect_round_trip(entries, "exec_command");
  // Codex's injected context messages are not taken for the person's words.
  for (const auto& e : entries) {
    if (e.role == "user") {
      EXPECT_FALSE(is_injected_user_text(e.text)) << e.text;
    }
  }
}

// Pi journals keep their turns as records of type "message", which this reader leaves
// to the session journal code: it must pass over the whole journal without an entry.
TEST_F(TranscriptPeers, PiJournalHoldsNoRecordsOfTheseShapes) {
  auto journal = generate_pi_journal(scratch_->path() / "pi", {"[tool] run echo hi"});
  ASSERT_TRUE(journal) << journal.error().message;
  auto text = read_text_file(*journal);
  ASSERT_TRUE(text.ok());
  ASSERT_NE(text->find("\"type\":\"message\""), std::string::npos);
  EXPECT_TRUE(read_transcript_entries(*text).empty());
}

}  // namespace
}  // namespace velinto_rt
