#include <gtest/gtest.h>

#include "runtime/transcript.hpp"

namespace velinto_rt {
namespace {

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(TranscriptReader, ClaudeStyleToolRoundTrip) {
  auto entries = read_transcript_entries(join({
      R"({"type":"user","timestamp":"t0","message":{"role":"user","content":"run it"}})",
      "",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"false"}},{"type":"tool_use","name":"Read","input":{}}]}})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"nobody","content":"x"},{"type":"tool_result","tool_use_id":"c1","content":"oops\nExit code: 2"}]}})",
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"<meta>"}})",
      R"({"type":"user","message":{"role":"user","content":"<environment_context>cwd</environment_context>"}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  done  "}]}})",
      "not json",
  }));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].role, "user");
  EXPECT_EQ(entries[0].timestamp, "t0");
  EXPECT_EQ(entries[1].id, "00000002");
  EXPECT_EQ(entries[1].text, "[tool calls]");
  ASSERT_EQ(entries[1].tool_calls.size(), 2u);
  EXPECT_EQ(entries[1].tool_calls[0].arguments, R"({"command":"false"})");
  EXPECT_EQ(entries[1].tool_calls[1].id, "cursor-2-1");
  EXPECT_EQ(entries[2].id, "00000003.2");
  EXPECT_EQ(entries[2].tool_name, "Bash");
  EXPECT_TRUE(entries[2].is_error);
  EXPECT_EQ(entries[3].text, "done");
  EXPECT_EQ(entries_after_line(entries, 3).size(), 1u);
}

TEST(TranscriptReader, CodexCursorAndAntigravityShapes) {
  auto entries = read_transcript_entries(join({
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})",
      R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})",
      R"({"type":"response_item","payload":{"type":"function_call","call_id":"k1","name":"exec_command","arguments":"{\"cmd\":\"ls\"}"}})",
      R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"k1","output":"Process exited with code 0\nOutput:\nok"}})",
      R"({"role":"user","message":{"content":"<timestamp>now</timestamp><user_query>fix it</user_query>"}})",
      R"({"type":"PLANNER_RESPONSE","step_index":-1,"response":"plan","tool_calls":[{"name":"run","args":{"a":1}},{"name":"view"}]})",
      R"({"type":"RUN_COMMAND","content":"exited with code 3","status":"DONE"})",
      R"({"type":"VIEW_FILE","content":"file","status":"FAILED"})",
      R"({"type":"VIEW_FILE","content":"unpaired"})",
      R"({"type":"USER_INPUT","content":"<USER_REQUEST>do</USER_REQUEST> extra"})",
  }));
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].text, "hello");
  EXPECT_EQ(entries[1].tool_calls[0].name, "exec_command");
  EXPECT_EQ(entries[2].role, "tool");
  EXPECT_FALSE(entries[2].is_error);
  EXPECT_EQ(entries[3].text, "fix it");
  EXPECT_EQ(entries[4].tool_calls[0].id, "agy-5-0");
  EXPECT_TRUE(entries[5].is_error);
  EXPECT_EQ(entries[6].tool_use_id, "agy-5-1");
  EXPECT_TRUE(entries[6].is_error);
  EXPECT_EQ(entries[7].text, "do");
}

TEST(TranscriptReader, ExitCodesAndTags) {
  const struct {
    const char* text;
    bool error;
  } cases[] = {{"Exit code: 0", false}, {"x\nExit code:  -1", true}, {"say Exit code: 4", false},
               {"it exited with code 99999999999999999999", false}, {"exited with code 5", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reports_nonzero_exit_code(c.text), c.error);
  }
  EXPECT_EQ(extract_tag_body("a<q>b</q>", "q"), "b");
  EXPECT_EQ(extract_tag_body("</q><q>", "q"), "</q><q>");
}

}  // namespace
}  // namespace velinto_rt
