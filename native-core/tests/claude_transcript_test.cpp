// A transcript written by the real Claude Code (run against the scripted endpoint) is
// outlined as a Claude Code transcript, even though its first lines are bookkeeping
// records that say nothing about the format.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/peers/peers.hpp"
#include "base/tests/test_support.hpp"
#include "test_support.hpp"

using kc::Json;
using kctest::take;

namespace {

std::vector<std::filesystem::path> jsonl_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->path().extension() == ".jsonl") out.push_back(it->path());
  return out;
}

}  // namespace

// Five messages queued at once on stream-json input: Claude Code writes a route record
// and one queue record per message before the first message line.
TEST(ClaudeCodeTranscript, QueuedMessagesDoNotHideTheFormat) {
  testbed::peers::ScratchDir scratch("kc-claude-transcript");
  auto endpoint = testbed::peers::ScriptedEndpoint::start();
  ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
  auto setup = testbed::peers::claude_code(scratch.path(), (*endpoint)->port());
  ASSERT_TRUE(setup.ok()) << setup.error().message;
  std::string input;
  for (int i = 1; i <= 5; ++i)
    input += R"({"type":"user","message":{"role":"user","content":"say hi )" + std::to_string(i) + "\"}}\n";
  auto run = testbed::peers::run_agent(*setup, {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                                "--verbose"},
                                       input);
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  auto files = jsonl_files(setup->config_dir / "projects");
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files.front().string();

  // The recorded shape this guards against: more than six lines before the first that
  // names the format.
  std::string text = base::testing::read_file(path);
  std::size_t lines_before = 0;
  for (std::size_t pos = 0; pos < text.size() && text.compare(pos, 14, "{\"parentUuid\":") != 0; ++lines_before)
    pos = text.find('\n', pos) + 1;
  EXPECT_GE(lines_before, 6u) << text.substr(0, 2000);

  Json outline = take(kc_message_outline_json(path.c_str(), nullptr, 2));
  EXPECT_EQ(outline.find("format")->text, "claude");
  std::string prompts;
  for (const Json& m : outline.find("messages")->items)
    if (m.find("role")->text == "user") prompts += (prompts.empty() ? "" : " ") + m.find("preview")->text;
  // Each prompt once, in order (Claude Code may join queued prompts into one message): no
  // request-blob record read as another user message.
  EXPECT_EQ(prompts, "say hi 1 say hi 2 say hi 3 say hi 4 say hi 5");
}
