// Prompts and command lines: the cold prompt with outline and archive, the warm prompt of a
// resumed session, the archive files, and the argument lists of the four agents.
#include "bridge/prompt.hpp"

#include "base/tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace bridge {
namespace {

namespace fs = std::filesystem;

class BridgePrompt : public base::testing::TempDir {
 protected:
  json::array messages_;
  TurnRequest request(const std::string& json_messages) {
    messages_ = parse_json(json_messages)->as_array();
    TurnRequest r;
    r.messages = &messages_;
    r.system = std::get<0>(split_system_prompt(messages_, {}));
    r.tool_choice_label = "none";
    return r;
  }
  PlannerContext ctx(std::string backend) { return {std::move(backend), "acct", dir_ / "archives"}; }
};

TEST_F(BridgePrompt, SingleMessageColdPromptIsTheText) {
  auto r = request(R"([{"role":"user","content":"just this"}])");
  auto plan = plan_turn_prompt(ctx("codex"), r, std::nullopt);
  ASSERT_EQ(plan.index(), 0u);
  EXPECT_EQ(std::get<0>(plan).prompt, "just this");
  EXPECT_EQ(std::get<0>(plan).token.size(), 48u);
}

TEST_F(BridgePrompt, LongHistoryIsOutlinedAndArchivedForRecall) {
  std::string big(60000, 'x');
  std::string msgs = R"([{"role":"system","content":"sys"})";
  for (int i = 0; i < 6; ++i)
    msgs += R"(,{"role":"user","content":"q)" + std::to_string(i) + big + R"("},{"role":"assistant","content":"a)" +
            std::to_string(i) + R"("})";
  msgs += R"(,{"role":"user","content":"latest"}])";
  auto r = request(msgs);
  r.session_key = "h:s";
  r.tools.tools_enabled = true;
  r.tools.tools.push_back({"f", "does f", json::object{{"type", "object"}}});
  r.tool_choice_label = "auto";
  auto plan = plan_turn_prompt(ctx("codex"), r, std::nullopt);
  ASSERT_EQ(plan.index(), 0u) << (plan.index() == 2 ? std::get<2>(plan).message : "");
  const auto& p = std::get<0>(plan);
  EXPECT_LE(p.prompt.size(), prompt_ceiling("codex"));
  EXPECT_GT(p.summarized, 0u);
  EXPECT_NE(p.prompt.find("[client_tools_contract]"), std::string::npos);
  EXPECT_NE(p.prompt.find("[system]\nsys"), std::string::npos);
  EXPECT_NE(p.prompt.find("[conversation_outline]"), std::string::npos);
  EXPECT_NE(p.prompt.find("recall_bridge_archive archive_id="), std::string::npos);
  EXPECT_EQ(p.prompt.substr(p.prompt.size() - 13), "[user]\nlatest");
  auto folder = dir_ / "archives" / *p.archive_key;
  ASSERT_TRUE(fs::exists(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().size(), 24u);
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(files, 1u);

  // Without a session the history is outlined without recall.
  r.session_key.reset();
  auto no_session = plan_turn_prompt(ctx("codex"), r, std::nullopt);
  ASSERT_EQ(no_session.index(), 0u);
  EXPECT_NE(std::get<0>(no_session).prompt.find("not recallable"), std::string::npos);
}

// The outline of a long conversation costs time in proportion to its length: 24,000 short
// messages (about 40 s of CPU when every split point rebuilt the outline) plan in well
// under a second; and the build gives up once the client has left.
TEST_F(BridgePrompt, LongConversationsPlanInLinearTimeAndStopWhenTheClientLeaves) {
  std::string msgs = "[";
  for (int i = 0; i < 24000; ++i)
    msgs += std::string(i ? "," : "") + R"({"role":")" + (i % 2 ? "assistant" : "user") + R"(","content":"message number )" +
            std::to_string(i) + R"( with a little text"})";
  msgs += R"(,{"role":"user","content":"latest"}])";
  auto r = request(msgs);
  auto start = std::chrono::steady_clock::now();
  auto plan = plan_turn_prompt(ctx("agy"), r, std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(plan.index(), 0u) << (plan.index() == 2 ? std::get<2>(plan).message : "");
  const auto& p = std::get<0>(plan);
  EXPECT_LE(p.prompt.size(), prompt_ceiling("agy"));
  EXPECT_EQ(p.summarized, 24000u);
  // Too many to list even without excerpts: the outline only counts them.
  EXPECT_NE(p.prompt.find("\n- 24000 earlier messages omitted\n"), std::string::npos) << p.prompt.substr(0, 400);
  EXPECT_LT(took, std::chrono::seconds(5));

  int asked = 0;
  r.client_gone = [&] { return ++asked > 3; };
  auto stopped = plan_turn_prompt(ctx("agy"), r, std::nullopt);
  ASSERT_EQ(stopped.index(), 2u);
  EXPECT_EQ(std::get<2>(stopped).status, 499);
  EXPECT_LE(asked, 5);
}

TEST_F(BridgePrompt, CorePastTheLimitIs413) {
  auto r = request(R"([{"role":"user","content":")" + std::string(200000, 'y') + R"("}])");
  auto plan = plan_turn_prompt(ctx("agy"), r, std::nullopt);
  ASSERT_EQ(plan.index(), 2u);
  const auto& e = std::get<2>(plan);
  EXPECT_EQ(e.status, 413);
  EXPECT_EQ(e.extra.at("code"), "prompt_too_large");
  EXPECT_NE(e.message.find("exceeds the agy CLI's 163840-byte single-message limit"), std::string::npos);
}

TEST_F(BridgePrompt, WarmPromptSendsOnlyWhatIsNew) {
  auto r = request(R"([{"role":"system","content":"s"},{"role":"user","content":"one"},{"role":"assistant","content":"ok"},)"
                   R"({"role":"user","content":"two"}])");
  WarmResume warm;
  warm.row.conversation_id = "conv";
  warm.row.tool_choice = "none";
  warm.row.volatile_digest = r.volatile_digest = sha256_hex("");
  warm.tail_position = 2;
  auto plan = plan_turn_prompt(ctx("claude"), r, warm);
  ASSERT_EQ(plan.index(), 0u);
  EXPECT_EQ(std::get<0>(plan).prompt, "two");
  EXPECT_EQ(std::get<0>(plan).resume, "conv");
  // A changed per-turn state that became empty, and an undelivered earlier message.
  warm.row.volatile_digest = "old";
  warm.undelivered = {0};
  auto changed = plan_turn_prompt(ctx("claude"), r, warm);
  EXPECT_EQ(std::get<0>(changed).prompt,
            "[system_update]\nThe per-turn system state from earlier turns no longer applies.\n\n"
            "[earlier client message, not delivered before]\n[user]\none\n\n[user]\ntwo");
}

TEST_F(BridgePrompt, ArchiveWritesOncePrivately) {
  PromptArchive a{"0123456789abcdef01234567", "hello", dir_ / "arch", false};
  fs::create_directories(dir_ / "arch");
  fs::permissions(dir_ / "arch", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(persist_archive(a), "");
  EXPECT_TRUE(a.written);
  EXPECT_EQ(fs::status(dir_ / "arch").permissions() & fs::perms::all, fs::perms::owner_all);
  a.text = "changed";
  EXPECT_EQ(persist_archive(a), "");  // written once
  std::ifstream f(dir_ / "arch" / a.archive_id);
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "hello");
  PromptArchive empty{"x", "abc", dir_ / "e", false};
  truncate_archive(empty, 0);
  EXPECT_EQ(persist_archive(empty), "");
  EXPECT_FALSE(fs::exists(dir_ / "e"));
  std::ofstream(dir_ / "plain") << "x";
  PromptArchive blocked{"y", "abc", dir_ / "plain" / "sub", false};
  EXPECT_EQ(persist_archive(blocked).rfind("archive dir ", 0), 0u);
}

TEST_F(BridgePrompt, AgentArgumentLists) {
  CliCommandSpec s;
  s.program = "agent";
  s.file_dir = dir_;
  s.mcp_url = "http://127.0.0.1:1/mcp/t/tok";
  s.model = "m";
  s.effort = "high";
  s.print_timeout = 900;
  s.backend = "agy";
  auto agy = std::get<0>(build_cli_argv(s));
  EXPECT_EQ(agy.back(), "900s");
  s.backend = "cursor";
  s.caller_mcp = true;
  auto cursor = std::get<0>(build_cli_argv(s));
  EXPECT_EQ(std::count(cursor.begin(), cursor.end(), "--model"), 1);
  EXPECT_EQ(std::count(cursor.begin(), cursor.end(), "high"), 0);
  EXPECT_TRUE(fs::exists(dir_ / ".cursor" / "mcp.json"));
  s.backend = "claude";
  s.caller_mcp = false;
  s.resume = "sess";
  s.system_prompt = "sys";
  auto claude = std::get<0>(build_cli_argv(s));
  EXPECT_NE(std::find(claude.begin(), claude.end(), "--strict-mcp-config"), claude.end());
  EXPECT_EQ(std::find(claude.begin(), claude.end(), "--system-prompt-file"), claude.end());
  std::ifstream cfg(dir_ / "velinto-mcp.json");
  std::string text((std::istreambuf_iterator<char>(cfg)), {});
  EXPECT_EQ(text, R"({"mcpServers":{}})");
  s.backend = "codex";
  s.resume.reset();
  s.images = {"/a.png", "/b.png"};
  s.output_schema = json::object{{"type", "object"}};
  auto codex = std::get<0>(build_cli_argv(s));
  auto pos = [&](const std::string& x) { return std::find(codex.begin(), codex.end(), x) - codex.begin(); };
  EXPECT_LT(pos("-i"), pos("--output-schema"));
  EXPECT_EQ(std::vector<std::string>(codex.end() - 5, codex.end()),
            (std::vector<std::string>{"-s", "read-only", "-C", dir_.string(), "-"}));
  s.resume = "thread";
  auto resumed = std::get<0>(build_cli_argv(s));
  EXPECT_EQ(resumed[2], "resume");
  EXPECT_EQ(resumed[resumed.size() - 2], "thread");
  s.backend = "opencode";
  EXPECT_EQ(std::get<1>(build_cli_argv(s)), "unsupported backend: opencode");
}

}  // namespace
}  // namespace bridge
