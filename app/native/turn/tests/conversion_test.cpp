// The pieces a request is made of, on their own: the OpenAI message conversion of a
// branch's context, the request body in both wire forms, the system prompt read from a
// private agent folder and working directory, and the instruction-file rules.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "anthropic_messages.hpp"
#include "app/command/command_failure.hpp"
#include "base/tests/test_support.hpp"
#include "instruction_files.hpp"
#include "journal_format.hpp"
#include "openai_messages.hpp"
#include "request_body.hpp"
#include "run_turn.hpp"
#include "system_prompt.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;

kc::Json parse(const std::string& text) {
  kc::Json v;
  std::string error;
  EXPECT_TRUE(kc::parse_json(text, v, error)) << error << ": " << text;
  return v;
}

SessionContext contextOf(const std::string& messagesJson) {
  SessionContext c;
  for (auto& m : parse(messagesJson).items) c.messages.push_back(m);
  return c;
}

class NativeRequestPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::unsetenv("APP_SANDBOX_CONTAINER_ID");
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(agent());
    std::filesystem::create_directories(work());
  }
  std::filesystem::path agent() const { return dir_.path() / "agent"; }
  std::filesystem::path work() const { return dir_.path() / "work"; }
  std::vector<kc::Json> convert(const SessionContext& c, bool images = false, const std::string& provider = "openai") {
    return NSR::convertToOpenAIMessages(c, {provider, work().string(), agent().string(), false, std::nullopt, std::nullopt, images});
  }
  static std::string roles(const std::vector<kc::Json>& messages) {
    std::string out;
    for (const auto& m : messages) out += (out.empty() ? "" : ",") + *stringMember(m, "role");
    return out;
  }
  base::testing::ScopedTempDir dir_{"native-request"};
};

constexpr const char* kPng = "iVBORw0KGgo=";

TEST_F(NativeRequestPieces, ConversionPairsToolCallsWithResults) {
  auto out = convert(contextOf(R"([
    {"role":"user","content":[{"type":"text","text":"go"}]},
    {"role":"assistant","provider":"openai","api":"openai-completions","model":"m","content":[
       {"type":"thinking","thinking":"hm","thoughtSignature":"x"},
       {"type":"toolCall","id":"a","name":"read","arguments":{"path":"f","b":1,"a":2}},
       {"type":"toolCall","id":"b","name":"ls","arguments":{}}]},
    {"role":"toolResult","toolCallId":"a","toolName":"read","content":[{"type":"text","text":"data"}],"isError":true},
    {"role":"toolResult","toolCallId":"old","toolName":"read","content":"stale"},
    {"role":"user","content":"next"},
    {"role":"assistant","content":[{"type":"text","text":"done"}]},
    {"role":"compactionSummary","summary":"S"},
    {"role":"branchSummary","summary":"B"},
    {"role":"system","content":""},
    {"role":"mystery","content":"x"},
    {"content":"no role"}])"));
  EXPECT_EQ(roles(out), "system,user,assistant,tool,tool,user,assistant,user,user");
  const kc::Json& a = out[2];
  EXPECT_TRUE(lastMember(a, "content")->is_null());
  EXPECT_EQ(*stringMember(*a.find("tool_calls")->items[0].find("function"), "arguments"), R"({"a":2,"b":1,"path":"f"})");
  EXPECT_EQ(a.find("pi_thinking")->items.size(), 1u);
  EXPECT_FALSE(a.find("pi_content")->items[0].find("thoughtSignature"));  // cleaned
  EXPECT_EQ(*stringMember(a, "pi_api"), "openai-completions");
  EXPECT_EQ(*stringMember(out[3], "content"), "data");
  EXPECT_TRUE(lastMember(out[3], "is_error")->is_true());
  EXPECT_EQ(*stringMember(out[4], "tool_call_id"), "b");
  EXPECT_EQ(*stringMember(out[4], "content"), "[Tool execution was interrupted before completion.]");
  EXPECT_EQ(*stringMember(out[6], "content"), "done");
  EXPECT_FALSE(out[6].find("tool_calls"));
  EXPECT_EQ(*stringMember(out[7], "content"),
            "The conversation history before this point was compacted into the following summary:\n\n<summary>\nS\n</summary>");
  EXPECT_EQ(*stringMember(out[8], "content"),
            "The following is a summary of a branch that this conversation came back from:\n\n<summary>\nB</summary>");
}

TEST_F(NativeRequestPieces, ConversionImagesAndRefusals) {
  const std::string both = std::string(R"([{"role":"user","content":[{"type":"text","text":"see"},{"type":"image","mimeType":"image/png","data":")") +
                           kPng + R"("}]}])";
  auto withImages = convert(contextOf(both), true);
  ASSERT_TRUE(lastMember(withImages[1], "content")->is_array());
  EXPECT_EQ(*stringMember(*withImages[1].find("content")->items[1].find("image_url"), "url"),
            std::string("data:image/png;base64,") + kPng);
  auto textOnly = convert(contextOf(both), false);
  EXPECT_EQ(*stringMember(textOnly[1], "content"),
            "see\n[Image attachment (image/png) omitted because the active model is text-only; call vision(path: ..., "
            "prompt: ...) on any retained [Attached image: ...] path if you need to inspect it.]");

  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {R"([{"type":"image","mimeType":"image/jpg","data":"iVBORw0KGgo="}])", "Invalid image block in session history."},
      {R"([{"type":"image","mimeType":"image/png","data":""}])", "Invalid image block in session history."},
      {R"([{"type":"image","mimeType":"image/png","data":"iVBO\nRw0KGgo="}])", "Invalid image block in session history."},
      {R"([{"type":"text","text":7}])", "Invalid text block in session history."},
      {R"([{"type":"toolCall","id":"x"}])", "Unsupported user content in session history."},
      {R"([{"text":"no type"}])", "Unsupported user content in session history."},
  };
  for (const auto& c : cases) {
    try {
      convert(contextOf(std::string(R"([{"role":"user","content":)") + c.content + "}]"));
      ADD_FAILURE() << c.content;
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.error) << c.content;
    }
  }
  EXPECT_THROW(convert(contextOf(R"([{"role":"assistant","content":[{"type":"toolCall","id":"","name":"x","arguments":{}}]}])")),
               command::CommandFailure);
}

TEST_F(NativeRequestPieces, HugeToolOutputIsCappedInBothPlaces) {
  std::string big(200000, 'x');
  auto out = convert(contextOf(R"([{"role":"assistant","content":[{"type":"toolCall","id":"a","name":"bash","arguments":{}}]},
      {"role":"toolResult","toolCallId":"a","content":[{"type":"text","text":")" + big + R"("},{"type":"text","text":"tail"}]}])"));
  const std::string& capped = *stringMember(out[2], "content");
  EXPECT_LT(capped.size(), 160000u);
  EXPECT_NE(capped.find("truncated oversized tool output"), std::string::npos);
  const kc::Json& blocks = *out[2].find("pi_content");
  ASSERT_EQ(blocks.items.size(), 1u);
  EXPECT_EQ(*stringMember(blocks.items[0], "text"), capped);
}

TEST_F(NativeRequestPieces, TavrelIdentityIsAddedOnce) {
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("you are tavrel"); at != std::string::npos; at = text.find("you are tavrel", at + 1)) ++n;
    return n;
  };
  auto plain = convert(contextOf("[]"), false, "tavrel");
  EXPECT_EQ(count(*stringMember(plain[0], "content")), 1u);
  auto already = convert(contextOf(R"([{"role":"system","content":"you are tavrel, an european generative AI"}])"), false, "tavrel");
  EXPECT_EQ(count(*stringMember(already[0], "content")), 0u);
  EXPECT_EQ(count(*stringMember(convert(contextOf("[]"))[0], "content")), 0u);
}

// Journal content is outside input: random and cut-short message lists either convert or
// fail with a sentence, never crash.
TEST_F(NativeRequestPieces, RandomAndTruncatedHistoriesNeverCrash) {
  const std::vector<std::string> pieces = {
      R"({"role":"user","content":"hi"})",
      R"({"role":"user","content":[{"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}]})",
      R"({"role":"assistant","content":[{"type":"toolCall","id":"a","name":"read","arguments":{"path":"x"}}]})",
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","thinkingSignature":"s"},{"type":"text","text":"x"}]})",
      R"({"role":"toolResult","toolCallId":"a","content":[{"type":"text","text":"r"}],"isError":false})",
      R"({"role":"toolResult","toolCallId":"a","content":[{"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="}]})",
      R"({"role":"system","content":[{"type":"text","text":"s"}]})",
      R"({"role":"compactionSummary","summary":7})",
      R"({"role":"assistant","content":[{"type":"toolCall","id":7}]})",
      R"({"role":"user","content":[{"type":"text"}]})",
      R"({"role":"custom","content":[null]})",
      R"({"role":"assistant","content":"plain"})"};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  int converted = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string list = "[";
    const int n = static_cast<int>(next() % 8);
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + pieces[next() % pieces.size()];
    list += "]";
    SessionContext c;
    kc::Json parsed;
    std::string error;
    if (kc::parse_json(list, parsed, error)) {
      for (auto& m : parsed.items) c.messages.push_back(m);
    }
    // Cut a random message's text short, as a torn record would be.
    if (!c.messages.empty() && next() % 3 == 0) {
      std::string text = kc::write_json(c.messages.back());
      kc::Json cut;
      if (kc::parse_json(text.substr(0, next() % text.size()), cut, error)) c.messages.back() = cut;
    }
    for (bool anthropic : {false, true}) {
      RequestBodyInputs in;
      in.modelId = "m";
      in.model = parse(R"({"maxTokens":1000,"input":["image"]})");
      in.context = c;
      in.provider = "p";
      in.cwd = work().string();
      in.agentDir = agent().string();
      in.anthropic = anthropic;
      try {
        kc::Json body = NSR::requestBody(in);
        EXPECT_EQ(kc::write_json(body).find("\"pi_"), std::string::npos);
        ++converted;
      } catch (const command::CommandFailure& f) {
        EXPECT_FALSE(f.message().empty());
        ++refused;
      }
    }
  }
  EXPECT_GT(converted, 50);
  EXPECT_GT(refused, 50);
}

// ------------------------------------------------------------------ request body

RequestBodyInputs bodyInputs(const std::string& model, bool anthropic, const std::string& messages = R"([{"role":"user","content":"hi"}])") {
  RequestBodyInputs in;
  in.modelId = "m";
  in.model = parse(model);
  in.context = contextOf(messages);
  in.provider = "p";
  in.cwd = "/w";
  in.anthropic = anthropic;
  return in;
}

std::string failure(const RequestBodyInputs& in) {
  try {
    NSR::requestBody(in);
    return "no failure";
  } catch (const command::CommandFailure& f) {
    return f.message();
  }
}

TEST_F(NativeRequestPieces, AnthropicThinkingBudgets) {
  struct Case {
    const char* level;
    int maxTokens;
    const char* expected;  // the "thinking" member, or a failure
  } cases[] = {
      {"low", 2047, "Model output limit is too small for Anthropic thinking."},
      {"low", 2048, R"({"type":"enabled","budget_tokens":1024,"display":"summarized"})"},
      {"high", 32000, R"({"type":"enabled","budget_tokens":16384,"display":"summarized"})"},
      {"medium", 32000, R"({"type":"enabled","budget_tokens":8192,"display":"summarized"})"},
      {"off", 32000, R"({"type":"disabled"})"},
  };
  for (const auto& c : cases) {
    RequestBodyInputs in = bodyInputs(R"({"reasoning":true,"maxTokens":)" + std::to_string(c.maxTokens) + "}", true);
    in.context.thinkingLevel = c.level;
    try {
      kc::Json body = NSR::requestBody(in);
      EXPECT_EQ(kc::write_json(*body.find("thinking")), c.expected) << c.level << " " << c.maxTokens;
    } catch (const command::CommandFailure& f) {
      EXPECT_EQ(f.message(), c.expected) << c.level << " " << c.maxTokens;
    }
  }
  // A model whose "off" is switched off thinks at its lowest level that is on.
  RequestBodyInputs off = bodyInputs(R"({"reasoning":true,"maxTokens":4096,"thinkingLevelMap":{"off":null}})", true);
  EXPECT_EQ(kc::write_json(*NSR::requestBody(off).find("thinking")), R"({"type":"enabled","budget_tokens":1024,"display":"summarized"})");
  EXPECT_EQ(failure(bodyInputs("{}", true)), "Missing maxTokens for p/m. Configure the model in Pi.");
  EXPECT_EQ(failure(bodyInputs(R"({"maxTokens":0})", false)), "Invalid maxTokens for p/m.");
}

TEST_F(NativeRequestPieces, AnthropicCacheMarkersAndEmptyParts) {
  RequestBodyInputs in = bodyInputs(R"({"maxTokens":100})", true);
  kc::Json body = NSR::requestBody(in);
  // The system prompt is never empty here; the plain user string becomes a marked block.
  EXPECT_TRUE(body.find("system")->items[0].find("cache_control"));
  EXPECT_EQ(kc::write_json(*body.find("tools")), "[]");
  EXPECT_EQ(kc::write_json(body.find("messages")->items.back()),
            R"({"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]})");
  std::string three = std::string(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","mimeType":"image/png","data":")") +
                      kPng + R"("},{"type":"text","text":""}]}])";
  RequestBodyInputs images = bodyInputs(R"({"maxTokens":100,"input":["text","IMAGE"]})", true, three);
  kc::Json withImage = NSR::requestBody(images);
  const auto& blocks = withImage.find("messages")->items.back().find("content")->items;
  ASSERT_EQ(blocks.size(), 2u);  // empty text parts are not sent
  EXPECT_TRUE(blocks[1].find("cache_control"));
  EXPECT_FALSE(blocks[0].find("cache_control"));
}

TEST_F(NativeRequestPieces, OpenAIBodyRules) {
  const std::string history = R"([{"role":"user","content":"a"},{"role":"system","content":"one"},
      {"role":"assistant","provider":"p","model":"m","content":[{"type":"thinking","thinking":"why","thinkingSignature":"reasoning_content"},{"type":"text","text":"b"}]},
      {"role":"system","content":"two"},{"role":"user","content":"c"}])";
  RequestBodyInputs in = bodyInputs(R"({"reasoning":true,"maxTokens":4096,"compat":{"maxTokensField":"max_completion_tokens"},
      "thinkingLevelMap":{"high":"hi"},"samplingParams":{"temperature":0.5,"stream":false},
      "samplingParamsByThinkingLevel":{"high":{"top_p":0.9}}})", false, history);
  in.context.thinkingLevel = "high";
  kc::Json body = NSR::requestBody(in);
  const auto& m = body.find("messages")->items;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(*stringMember(m[0], "role"), "system");
  EXPECT_NE(stringMember(m[0], "content")->find("\n\none\n\ntwo"), std::string::npos);
  EXPECT_EQ(*stringMember(m[2], "reasoning_content"), "why");
  EXPECT_EQ(kc::write_json(body).find("pi_"), std::string::npos);
  EXPECT_EQ(lastMember(body, "max_completion_tokens")->number, 4096);
  EXPECT_FALSE(body.find("max_tokens"));
  EXPECT_EQ(*stringMember(body, "reasoning_effort"), "hi");
  EXPECT_TRUE(lastMember(body, "stream")->is_bool() && !lastMember(body, "stream")->is_true());  // sampling wins
  EXPECT_EQ(lastMember(body, "top_p")->number, 0.9);
  EXPECT_EQ(kc::write_json(*body.find("tools")), "[]");

  RequestBodyInputs local = bodyInputs("{}", false);
  local.provider = "Velinto-Local-ollama-11434";
  EXPECT_FALSE(NSR::requestBody(local).find("tools"));
  RequestBodyInputs bridge = bodyInputs("{}", false, history);
  bridge.provider = "velinto-local-claude-18091";
  bridge.workContext = "work";
  kc::Json bridged = NSR::requestBody(bridge);
  EXPECT_EQ(bridged.find("messages")->items.size(), 6u);  // system messages stay in place
  EXPECT_EQ(kc::write_json(*bridged.find("kestrum_continuation")), R"({"v":1,"volatile":["work"],"folds":[]})");

  EXPECT_EQ(failure(bodyInputs(R"({"reasoning":true,"compat":{"thinkingFormat":"qwen"}})", false)),
            "Native session does not support thinking format qwen for p/m. Use its Pi session.");
  EXPECT_EQ(failure(bodyInputs(R"({"maxTokens":10,"compat":{"maxTokensField":"max_output"}})", false)),
            "Unsupported max token field max_output.");
  EXPECT_EQ(failure(bodyInputs(R"({"input":["image"]})", false, std::string(R"([{"role":"assistant","content":[{"type":"toolCall","id":"a","name":"x","arguments":{}}]},
      {"role":"toolResult","toolCallId":"a","content":[{"type":"image","mimeType":"image/png","data":")") + kPng + R"("}]}])")),
            "Native OpenAI conversion cannot replay non-text tool results. Use the Pi session.");
}

TEST_F(NativeRequestPieces, WorkStateBlockFromABoardProjection) {
  struct Case {
    const char* projection;
    const char* block;  // "" for none
  } cases[] = {
      {R"({"goal":{"title":""},"todos":[]})", ""},
      {R"({"goal":{"title":"G","status":"paused"},"todos":"no"})", "<kestrum_work_state>\nGoal [paused]: G\n</kestrum_work_state>"},
      {R"({"todos":[{"title":"a","lane":"test","status":"done"},{"title":"b"},{"title":""},{"lane":"x"}]})",
       "<kestrum_work_state>\n- [test] a\n- [todo] b\n</kestrum_work_state>"},
      {"not json", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    auto block = NSR::workStateBlock(c.projection);
    EXPECT_EQ(block.value_or(""), c.block) << c.projection;
  }
}

// ------------------------------------------------------------------ system prompt and instruction files

TEST_F(NativeRequestPieces, SystemPromptSections) {
  auto sections = [](const std::string& prompt) {
    std::vector<std::string> heads;
    std::size_t start = 0;
    while (true) {
      std::size_t end = prompt.find("\n\n", start);
      std::string part = prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
      heads.push_back(part.substr(0, part.find_first_of(" \n")));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return heads;
  };
  std::string bare = NSR::buildSystemPrompt(work().string(), agent().string(), false);
  EXPECT_EQ(bare.rfind("Coding and creative assistant in Velinto", 0), 0u);
  EXPECT_TRUE(bare.ends_with("<cwd>\n" + work().string() + "\n</cwd>"));
  auto heads = sections(bare);
  EXPECT_EQ(heads.front(), "Coding");
  EXPECT_EQ(std::count(heads.begin(), heads.end(), "<skills>"), 1);
  EXPECT_EQ(heads.back(), "<cwd>");
  EXPECT_EQ(bare.find("<project_instructions"), std::string::npos);
  EXPECT_EQ(bare.find("<mcp_servers>"), std::string::npos);

  base::testing::write_file(agent() / "AGENTS.md", "Global rules.\n");
  base::testing::write_file(work() / "AGENTS.md", "Project rules.\n");
  base::testing::write_file(work() / "CLAUDE.md", "Other project rules.\n");
  base::testing::write_file(agent() / "mcp.json",
                            R"({"mcpServers":{"fs":{"command":"npx","description":"Files"},"web":{"url":"https://x.example/mcp"}}})");
  std::string full = NSR::buildSystemPrompt(work().string(), agent().string(), false);
  EXPECT_NE(full.find("<project_instructions path=\"" + (agent() / "AGENTS.md").string() + "\">\nGlobal rules.\n\n</project_instructions>"),
            std::string::npos);
  EXPECT_NE(full.find("Project rules."), std::string::npos);
  EXPECT_EQ(full.find("Other project rules."), std::string::npos);  // required, not inlined
  EXPECT_NE(full.find("<external_instructions_required>"), std::string::npos);
  EXPECT_NE(full.find("- " + (work() / "CLAUDE.md").string() + " (2 lines, 21 B, rev="), std::string::npos);
  EXPECT_NE(full.find("- fs (stdio): Files\n- web (HTTP)"), std::string::npos);
  ::setenv("APP_SANDBOX_CONTAINER_ID", "x", 1);
  EXPECT_NE(NSR::buildSystemPrompt(work().string(), agent().string(), false).find("- fs (stdio (unavailable in sandbox)): Files"),
            std::string::npos);
  ::unsetenv("APP_SANDBOX_CONTAINER_ID");

  // Without the project AGENTS.md the other tool's file is inlined instead.
  std::filesystem::remove(work() / "AGENTS.md");
  std::string inlined = NSR::buildSystemPrompt(work().string(), agent().string(), false);
  EXPECT_NE(inlined.find("<project_instructions path=\"" + (work() / "CLAUDE.md").string() + "\">\nOther project rules.\n</project_instructions>"),
            std::string::npos);
  EXPECT_EQ(inlined.find("<external_instructions_required>"), std::string::npos);
  // The agent root as working directory: its AGENTS.md once.
  std::string once = NSR::buildSystemPrompt(agent().string(), agent().string(), false);
  EXPECT_EQ(once.find("Global rules."), once.rfind("Global rules."));
}

TEST_F(NativeRequestPieces, RequiredInstructionFilesPendUntilReadWhole) {
  base::testing::write_file(work() / "AGENTS.md", "Project rules.");
  std::string lines;
  for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + (i < 200 ? "\n" : "");
  base::testing::write_file(work() / "CLAUDE.md", lines);
  auto required = NSR::requiredExternalInstructionFiles(work().string(), agent().string());
  ASSERT_EQ(required.size(), 1u);
  const std::string path = required[0].path;
  const std::string rev = required[0].revision();
  EXPECT_EQ(required[0].lineCount, 200);
  auto read = [&](int start, int end, bool eof, const std::string& revision, const std::string& text = "content",
                  const std::string& extra = R"("isError":false)") {
    return R"({"role":"toolResult","toolName":"read",)" + extra + R"(,"content":[{"type":"text","text":")" + text +
           R"("}],"readMeta":{"path":")" + path + R"(","revision":")" + revision + R"(","startLine":)" +
           std::to_string(start) + R"(,"endLine":)" + std::to_string(end) + R"(,"eof":)" + (eof ? "true" : "false") + "}}";
  };
  struct Case {
    const char* name;
    std::string reads;
    bool pending;
  } cases[] = {
      {"nothing read", "", true},
      {"two halves", read(1, 100, false, rev) + "," + read(101, 200, false, rev), false},
      {"a gap at 101", read(1, 100, false, rev) + "," + read(102, 200, false, rev), true},
      {"eof covers the rest", read(1, 3, true, rev), false},
      {"old revision", read(1, 200, true, "1:2"), true},
      {"folded content", read(1, 200, true, rev, "[folded: x]"), true},
      {"bounded content", read(1, 200, true, rev, "a [kestrum bounded ingestion: y]"), true},
      {"no isError", read(1, 200, true, rev, "content", R"("x":1)"), true},
      {"interrupted", read(1, 200, true, rev, "content", R"("isError":false,"interrupted":true)"), true},
  };
  for (const auto& c : cases) {
    auto pending = NSR::pendingExternalInstructionFiles(work().string(), agent().string(), contextOf("[" + c.reads + "]"));
    EXPECT_EQ(!pending.empty(), c.pending) << c.name;
  }
  // The conversion reminds the model only once it has answered at least once.
  const std::string reminder = "<external_instructions_invalidated>";
  EXPECT_EQ(NSR::convertToOpenAIMessages(contextOf(R"([{"role":"user","content":"x"}])"),
                                         {"p", work().string(), agent().string()})[0].find("content")->text.find(reminder),
            std::string::npos);
  auto later = NSR::convertToOpenAIMessages(contextOf(R"([{"role":"user","content":"x"},{"role":"assistant","content":"y"}])"),
                                            {"p", work().string(), agent().string()});
  EXPECT_NE(stringMember(later[0], "content")->find(reminder + "\nMandatory"), std::string::npos);
  EXPECT_NE(stringMember(later[0], "content")->find(path + " (200 lines, rev=" + rev + ")"), std::string::npos);
  // Equal text: neither required nor inlined.
  base::testing::write_file(work() / "CLAUDE.md", "  Project rules.\n");
  EXPECT_TRUE(NSR::requiredExternalInstructionFiles(work().string(), agent().string()).empty());
  EXPECT_EQ(NSR::buildSystemPrompt(work().string(), agent().string(), false).find("CLAUDE.md"), std::string::npos);
}

}  // namespace
}  // namespace velinto::native
