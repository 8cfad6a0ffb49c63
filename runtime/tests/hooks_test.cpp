// `velinto-rt hook`: input normalisation per harness, answers per harness, the shell and
// Google-route guards, tool-output archiving with obs_recall, thread context and mail,
// driven mostly through the real executable with each harness's event shapes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "base/tests/test_support.hpp"
#include "rt_fixture.hpp"
#include "runtime/content_guard.hpp"
#include "runtime/hooks.hpp"
#include "runtime/inbox.hpp"
#include "runtime/observations.hpp"
#include "runtime/paths.hpp"
#include "runtime/shell_guard.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

struct HookRun {
  int status = -1;
  std::string out, err;
  json::value answer;
};

HookRun run_hook_exe(const std::vector<std::string>& words, const std::string& input,
                     std::optional<std::vector<std::string>> env = std::nullopt) {
  std::vector<std::string> args = {"hook"};
  args.insert(args.end(), words.begin(), words.end());
  CommandSpec cmd{rt_binary(), args, env, std::nullopt};
  auto r = run_command_with_timeout(cmd, input, std::chrono::seconds(30));
  HookRun run;
  if (!r) return run;
  run.status = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  run.out = r->out;
  run.err = r->err;
  if (auto v = parse_json_text(r->out)) run.answer = *v;
  return run;
}

std::string hook_json(const json::object& o) { return compact(o); }

using base::testing::ScopedEnv;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// ------------------------------------------------------------ normalisation

TEST(HookInputs, FieldsPerHarness) {
  ScopedEnv grok("GROK_HOOK_EVENT", std::nullopt);
  auto cursor = parse_hook_input("cursor", "sessionStart",
                                 R"({"conversation_id":"c1","session_id":"s1","workspace_roots":["/w1","/w2"]})");
  EXPECT_EQ(cursor.kind, HookEventKind::SessionStart);
  EXPECT_EQ(cursor.session_id, "c1");
  EXPECT_EQ(cursor.cwd, "/w1");
  auto cursor2 = parse_hook_input("cursor", "beforeSubmitPrompt", R"({"conversation_id":"  ","session_id":"s1"})");
  EXPECT_EQ(cursor2.kind, HookEventKind::PromptSubmit);
  EXPECT_EQ(cursor2.session_id, "s1");
  EXPECT_EQ(parse_hook_input("claude", "sessionStart", "{}").kind, HookEventKind::Other);
  EXPECT_EQ(parse_hook_input("Cursor", "sessionStart", "{}").kind, HookEventKind::Other);

  auto agy = parse_hook_input("agy", "PreInvocation",
                              R"({"conversationId":"a1","lastUserInput":" fix it ","workspacePaths":[""],)"
                              R"("toolCall":{"name":" run_command","args":{"CommandLine":5,"command":"ls"}}})");
  EXPECT_EQ(agy.kind, HookEventKind::PromptSubmit);
  EXPECT_EQ(agy.prompt, "fix it");
  EXPECT_EQ(agy.cwd, "");  // the first workspace path, untrimmed even when empty
  EXPECT_EQ(agy.tool_name, " run_command");
  EXPECT_EQ(agy.command, std::nullopt);  // CommandLine decides, and it is no string
  auto agy_bare = parse_hook_input("agy", "PreToolUse", R"({"conversationId":"a1"})");
  EXPECT_EQ(agy_bare.tool_name, std::nullopt);
  EXPECT_TRUE(agy_bare.tool_input.is_null());

  auto claude = parse_hook_input("claude", "PreToolUse",
                                 R"({"session_id":"   ","tool_input":{"command":"  ls  "},"command":"x"})");
  EXPECT_EQ(claude.session_id, std::nullopt);
  EXPECT_EQ(claude.command, "  ls  ");
  EXPECT_EQ(parse_hook_input("codex", "PreToolUse", R"({"tool_input":"s","command":"  top  "})").command, "top");
  // Two JSON values in a row are no input at all.
  auto two = parse_hook_input("claude", "Stop", R"({"session_id":"a"} {"session_id":"b"})");
  EXPECT_EQ(compact(two.input), "{}");
  EXPECT_EQ(two.session_id, std::nullopt);
  EXPECT_FALSE(two.cwd.empty());

  ScopedEnv on("GROK_HOOK_EVENT", "");
  EXPECT_EQ(parse_hook_input("claude", "PreToolUse", "{}").harness, "grok");
  EXPECT_EQ(parse_hook_input("codex", "PreToolUse", "{}").harness, "codex");
}

// ------------------------------------------------------------ answers

TEST(HookAnswers, DialectPerHarness) {
  using namespace outcome;
  auto in = [](const std::string& harness, const std::string& event, const std::string& tool_input = "null") {
    HookInput i;
    i.harness = harness;
    i.event = event;
    i.kind = hook_event_kind(harness, event);
    i.tool_input = parse_json_text(tool_input).value();
    return i;
  };
  struct Case {
    HookInput input;
    HookOutcome outcome;
    std::string answer;
  };
  const Case cases[] = {
      {in("agy", "PreToolUse"), Continue{}, R"({"decision":"allow"})"},
      {in("agy", "PostToolUse"), Continue{}, "{}"},
      {in("cursor", "beforeSubmitPrompt"), Continue{}, R"({"continue":true})"},
      {in("cursor", "preToolUse"), Continue{}, "{}"},
      {in("claude", "SessionStart"), AddContext{"c"},
       R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"c"}})"},
      {in("cursor", "sessionStart"), AddContext{"c"}, R"({"additional_context":"c"})"},
      {in("cursor", "beforeSubmitPrompt"), AddContext{"c"}, R"({"continue":true,"additional_context":"c"})"},
      {in("agy", "Stop"), AddContext{"c"}, R"({"injectSteps":[{"systemMessage":{"systemMessage":"c"}}]})"},
      {in("cursor", "preToolUse"), Deny{"no"}, R"({"permission":"deny","user_message":"no","agent_message":"no"})"},
      {in("codex", "PreToolUse"), Deny{"no"},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})"},
      {in("claude", "PreToolUse", R"({"description":"d","command":"old"})"), RewriteCommand{"new"},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"description":"d","command":"new"}}})"},
      {in("codex", "PreToolUse"), RewriteCommand{"new"},
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"command":"new"}}})"},
      {in("agy", "PreToolUse", R"({"CommandLine":1})"), RewriteCommand{"new"},
       R"({"decision":"allow","overwrite":{"CommandLine":"new"}})"},
      {in("cursor", "preToolUse", R"({"a":1})"), RewriteCommand{"new"},
       R"({"permission":"allow","updated_input":{"a":1,"command":"new"}})"},
      {in("claude", "PostToolUse"), ReplaceResult{"r"}, "{}"},
      {in("agy", "PostToolUse"), ReplaceResult{"r"}, R"({"overwriteResult":"r"})"},
      {in("codex", "Stop"), ContinueWith{"m"}, R"({"decision":"block","reason":"m"})"},
      {in("cursor", "stop"), ContinueWith{"m"}, R"({"followup_message":"m"})"},
      {in("agy", "Stop"), ContinueWith{"m"}, R"({"decision":"continue","reason":"m"})"},
      {in("agy", "PostToolUse"), ReplaceToolOutput{"ctx", json::object{{"a", 1}}}, R"({"overwriteResult":"{\"a\":1}"})"},
      {in("claude", "PostToolUse"), ReplaceToolOutput{std::nullopt, json::array{1}},
       R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":[1]}})"},
      {in("grok", "PostToolUse"), ReplaceToolOutput{"ctx", "o"},
       R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","updatedToolOutput":"o","additionalContext":"ctx"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(build_hook_output(c.input, c.outcome)), c.answer) << c.input.harness << " " << c.input.event;
}

// ------------------------------------------------------------ the shell guard

TEST(ShellGuard, RecursiveGrepAnalysis) {
  ScopedEnv allow("PI_ALLOW_RECURSIVE_GREP", std::nullopt);
  struct Case {
    std::string command;
    std::optional<std::string> report;
  };
  const Case cases[] = {
      {"grep -rn foo .", "grep -rn foo ."},
      {"grep -rn --exclude-dir=node_modules foo .", {}},
      {"grep -r --exclude-dir node_modules foo .", {}},
      {"grep -R x", "grep -R x"},
      {"grep --recursive x", "grep --recursive x"},
      {"grep -d recurse x", "grep -d recurse x"},
      {"grep -drecurse x", "grep -drecurse x"},
      {"grep --directories recurse x", "grep --directories recurse x"},
      {"grep --directories=recurse x", "grep --directories=recurse x"},
      {"grep --dereference-recursive x", "grep --dereference-recursive x"},
      {"grep -e -r foo", {}},
      {"grep -- -r x", {}},
      {"PI_ALLOW_RECURSIVE_GREP=1 grep -r x .", {}},
      {"FOO=1 grep -r x .", "grep -r x ."},
      {"echo ok; PI_ALLOW_RECURSIVE_GREP=true grep -r a .; grep -r b .", "grep -r b ."},
      {"sudo -u root env -u X timeout -s KILL 10 /usr/bin/grep -r x .", "/usr/bin/grep -r x ."},
      {"nice -n 5 grep -r x", "grep -r x"},
      {"nohup grep -r x", "grep -r x"},
      {"command -p grep -r x", "grep -r x"},
      {"rtk proxy grep -r x", "grep -r x"},
      {"while grep -r x .; do sleep 1; done", "grep -r x ."},
      {"echo \"grep -r x .\"", {}},
      {"\"grep\" -r x .", "grep -r x ."},
      {"cat <<EOF\ngrep -r x .\nEOF\necho done", {}},
      {"cat <<-'EOF'\ngrep -r x .\n\t\tEOF\necho done", {}},
      {"cat <<< word\ngrep -r x .", "grep -r x ."},
      {"# grep -r x", {}},
      {"ls && grep -ri a b c d e f g", "grep -ri a b c d"},
      {"grep -r " + std::string(200, 'q'), "grep -r " + std::string(112, 'q')},
      {"egrep -r x | head", "egrep -r x"},
      {"grep -r", {}},  // a grep without its arguments is no search yet... but has one argument
  };
  for (const auto& c : cases) {
    auto got = find_unguarded_recursive_grep(c.command);
    if (c.command == "grep -r") {
      EXPECT_EQ(got, "grep -r");  // "-r" is its one argument
      continue;
    }
    EXPECT_EQ(got, c.report) << c.command;
  }
  EXPECT_TRUE(is_env_assignment("A="));
  for (const char* not_one : {"=x", "1A=x", "A", "A-B=1"}) EXPECT_FALSE(is_env_assignment(not_one)) << not_one;
  ScopedEnv on("PI_ALLOW_RECURSIVE_GREP", "true");
  EXPECT_EQ(find_unguarded_recursive_grep("grep -r x ."), std::nullopt);
}

TEST_F(RtTest, RtkRewriteAskedWithinItsLimit) {
  ScopedEnv disabled("RTK_DISABLED", std::nullopt);
  fs::path rtk = root_ / "rtk";
  auto write_rtk = [&](const std::string& body) {
    std::ofstream(rtk) << "#!/bin/sh\n" << body << "\n";
    ::chmod(rtk.c_str(), 0755);
  };
  ScopedEnv where("VELINTO_RT_RTK", rtk.string());
  write_rtk("[ \"$1\" = rewrite ] && [ \"$2\" = -- ] && echo \"  rtk run $3  \"; exit 3");
  EXPECT_EQ(rtk_rewrite_command("git status"), "rtk run git status");
  for (const char* never : {"ls\nls", "cat <<EOF", "rtk proxy ls", "rtk bypass ls", "RTK_DISABLED=1 ls", "   "})
    EXPECT_EQ(rtk_rewrite_command(never), std::nullopt) << never;
  write_rtk("echo \"  $3 \"");  // unchanged apart from blanks: no rewrite
  EXPECT_EQ(rtk_rewrite_command("git status"), std::nullopt);
  write_rtk("echo other; exit 1");
  EXPECT_EQ(rtk_rewrite_command("git status"), std::nullopt);
  write_rtk("sleep 5; echo late");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rtk_rewrite_command("git status"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  write_rtk("echo rewritten");
  {
    ScopedEnv off("RTK_DISABLED", "1");
    EXPECT_EQ(rtk_rewrite_command("git status"), std::nullopt);
  }
  // Through the hook: a rewrite answers in the harness's dialect; a denial wins over it.
  auto codex = run_hook_exe({"codex", "PreToolUse"}, R"({"tool_name":"Bash","tool_input":{"command":"git log"}})");
  EXPECT_EQ(compact(codex.answer),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"command":"rewritten"}}})");
  auto grep = run_hook_exe({"cursor", "preToolUse"}, R"({"tool_name":"Shell","tool_input":{"command":"grep -r a ."}})");
  EXPECT_EQ(text_or(member(grep.answer, "permission")), "deny");
  // Another harness's shell tool name is not a shell call here.
  auto other = run_hook_exe({"cursor", "preToolUse"}, R"({"tool_name":"Bash","tool_input":{"command":"grep -r a ."}})");
  EXPECT_EQ(compact(other.answer), "{}");
  auto verdict = run_rt({"guard", "git log"});
  EXPECT_EQ(compact(verdict.doc), R"({"ok":true,"action":"rewrite","command":"rewritten"})");
}

// ------------------------------------------------------------ the Google-route guard

TEST(ContentGuard, RoutesCategoriesAndCollection) {
  struct Route {
    std::optional<std::string> model;
    std::string harness;
    bool google;
  };
  const Route routes[] = {{"gemini-2.5-pro", "claude", true},  {"ollama/gemini", "claude", false},
                          {std::nullopt, "agy", true},         {"auto", "agy", true},
                          {"something-flash", "agy", true},    {"auto", "claude", false},
                          {"flash", "claude", false},          {"  Google/Gemini  ", "codex", true},
                          {"", "claude", false},               {"tolvane/kestrum-venice-x", "agy", false}};
  for (const auto& r : routes) EXPECT_EQ(is_google_route(r.model, r.harness), r.google) << r.model.value_or("-");
  EXPECT_EQ(policy_category("datasets/wikimedia_adult/x.jpg"), "dataset:wikimedia-adult");
  EXPECT_EQ(tos_category("lingerie.txt"), std::nullopt);
  EXPECT_EQ(policy_category("lingerie.txt"), "vocab:explicit-sexual-anatomy");
  EXPECT_EQ(policy_category("a Heretic run"), "dataset:heretic");
  EXPECT_EQ(policy_category("heretical thoughts"), std::nullopt);
  EXPECT_EQ(policy_category("my_uncensor_tool"), "dataset:uncensor_");
  EXPECT_EQ(policy_category("a sunset over the sea"), std::nullopt);

  json::value deep = "x";
  for (int i = 0; i < 6; ++i) deep = json::array{deep};
  std::vector<std::string> found;
  collect_input_strings(deep, found);
  EXPECT_EQ(found.size(), 1u);  // six levels down is collected
  found.clear();
  collect_input_strings(json::array{deep}, found);
  EXPECT_TRUE(found.empty());  // seven is not
  found.clear();
  collect_input_strings(json::object{{"data", std::string(600, 'n')}, {"caption", "c"}, {"k", ""}}, found);
  EXPECT_EQ(found, std::vector<std::string>{"c"});
}

TEST_F(RtTest, GoogleRouteDenialsThroughTheHook) {
  auto deny = [](const json::value& answer) {
    return text_or(member(member(answer, "hookSpecificOutput"), "permissionDecisionReason"));
  };
  const std::string nude_caption = "a nude figure study";
  auto media = run_hook_exe({"claude", "PreToolUse"},
                            hook_json({{"model", "gemini-2.5-pro"},
                                       {"tool_name", "mcp__kestrum__image_generate"},
                                       {"tool_input", json::object{{"prompt", nude_caption}}}}));
  EXPECT_EQ(deny(media.answer),
            "Blocked by gemini-tos-guard: refused mcp__kestrum__image_generate on Google/Gemini route (gemini-2.5-pro) "
            "because input matched path:adult-explicit-token. Use a safe non-Google route instead: "
            "tolvane/kestrum-venice-deepseek, tolvane/kestrum-venice-uncensored, or Venice glm-5-3-flash-uncensored via "
            "~/.agent_credentials/venice.json.");
  // The same call on another route, a "data" payload, and a harmless tool all pass.
  auto venice = run_hook_exe({"claude", "PreToolUse"}, hook_json({{"model", "venice-glm"},
                                                                   {"tool_name", "image_generate"},
                                                                   {"tool_input", json::object{{"prompt", nude_caption}}}}));
  EXPECT_EQ(compact(venice.answer), "{}");
  auto data = run_hook_exe({"claude", "PreToolUse"},
                           hook_json({{"model", "gemini"},
                                      {"tool_name", "image_generate"},
                                      {"tool_input", json::object{{"data", nude_caption + std::string(600, ' ')}}}}));
  EXPECT_EQ(compact(data.answer), "{}");
  auto read = run_hook_exe({"agy", "PreToolUse"},
                           hook_json({{"toolCall", json::object{{"name", "view_file"},
                                                                {"args", json::object{{"AbsolutePath", "/d/lingerie.txt"}}}}}}));
  EXPECT_EQ(compact(read.answer), R"({"decision":"allow"})");  // paths see the dataset list only
  auto mcp = run_hook_exe({"agy", "PreToolUse"},
                          hook_json({{"toolCall", json::object{{"name", "call_mcp_tool"},
                                                               {"args", json::object{{"ToolName", "Vision"},
                                                                                     {"Arguments", json::object{{"p", "nsfw set"}}}}}}}}));
  EXPECT_EQ(text_or(member(mcp.answer, "decision")), "deny");
  EXPECT_NE(text_or(member(mcp.answer, "reason")).find("refused call_mcp_tool on Google/Gemini route (gemini)"),
            std::string::npos);
  // Antigravity's finished calls on a Google route are blanked out.
  auto post = run_hook_exe({"agy", "PostToolUse"},
                           hook_json({{"modelName", "gemini-3-flash"},
                                      {"toolCall", json::object{{"name", "read_file"},
                                                                {"args", json::object{{"path", "c9_gold/a.png"}}}}},
                                      {"result", "ok"}}));
  EXPECT_EQ(text_or(member(post.answer, "overwriteResult")).rfind(
                "[Redacted by gemini-tos-guard on Google/Gemini route (gemini-3-flash): matched dataset:c9_gold.", 0),
            0u);
}

// ------------------------------------------------------------ archive and recall

TEST_F(RtTest, LargeOutputsAreArchivedAndRecalled) {
  auto post = [&](const std::string& harness, const std::string& session, json::value response,
                  const std::string& call_id = "call-1") {
    return run_hook_exe({harness, "PostToolUse"}, hook_json({{"session_id", session},
                                                             {"tool_name", "Bash"},
                                                             {"tool_use_id", call_id},
                                                             {"tool_response", response}}));
  };
  auto index_lines = [&](const std::string& key) {
    auto text = read_text_file(observation_index_path(key));
    return text ? split_lines(*text).size() : 0u;
  };
  // 10240 characters stay as they are; 10241 are archived (multi-byte characters count once).
  std::string at_limit(10238, 'a');
  at_limit += "\u00e9\u00e9";
  EXPECT_EQ(compact(post("claude", "s-limit", json::object{{"stdout", at_limit}}).answer), "{}");
  EXPECT_EQ(index_lines("s-limit"), 0u);
  EXPECT_EQ(compact(post("claude", "s-limit", json::object{{"stdout", at_limit + "b"}}).answer), "{}");
  EXPECT_EQ(index_lines("s-limit"), 1u);

  // Claude Code at 40000 characters: the model sees head, note and tail; stderr emptied.
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "line " + std::to_string(i) + "\n";
  auto replaced = post("claude", "s-big", json::object{{"stdout", big}, {"stderr", "warn"}});
  const json::value* updated = member(member(replaced.answer, "hookSpecificOutput"), "updatedToolOutput");
  ASSERT_NE(updated, nullptr) << replaced.out;
  std::string shown = text_or(member(*updated, "stdout"));
  EXPECT_EQ(text_or(member(*updated, "stderr")), "");
  EXPECT_EQ(shown.substr(0, 16000), (big + "\nwarn").substr(0, 16000));
  auto note = shown.find("[kestrum bounded ingestion: Bash returned ");
  ASSERT_NE(note, std::string::npos);
  std::string id = shown.substr(shown.find("id: \"", note) + 5, 28);
  ASSERT_TRUE(observation_object_path(id).has_value()) << id;
  ASSERT_TRUE(read_text_file(*observation_object_path(id)).ok()) << *observation_object_path(id);
  EXPECT_EQ(shown.substr(shown.size() - 8000), (big + "\nwarn").substr(big.size() + 5 - 8000));

  // The same call again keeps the object and adds an index line.
  post("claude", "s-big", json::object{{"stdout", big}, {"stderr", "warn"}});
  EXPECT_EQ(index_lines("s-big"), 2u);
  fs::path object = *observation_object_path(id);
  EXPECT_EQ(*read_text_file(object), big + "\nwarn");
  EXPECT_EQ(mode_of(object), 0600u);
  for (fs::path d = object.parent_path(); d != agent_dir_ / "state"; d = d.parent_path())
    EXPECT_EQ(mode_of(d), 0700u) << d;

  // Codex gets a notice at any archived size.
  auto codex = run_hook_exe({"codex", "PostToolUse"},
                            hook_json({{"session_id", "s-codex"}, {"tool_name", "Bash"},
                                       {"tool_response", std::string(12000, 'z')}}));
  std::string context = text_or(member(member(codex.answer, "hookSpecificOutput"), "additionalContext"));
  EXPECT_EQ(context.rfind("[kestrum: the full Bash output (12000 chars, 1 lines) is archived as obs_", 0), 0u) << codex.out;
  // obs_recall's own output is never archived.
  auto recall_out = run_hook_exe({"codex", "PostToolUse"},
                                 hook_json({{"session_id", "s-recall"}, {"tool_name", "mcp__kestrum__obs_recall"},
                                            {"tool_response", std::string(50000, 'r')}}));
  EXPECT_EQ(compact(recall_out.answer), "{}");

  // Paging and grepping the archived output through the MCP tool.
  std::string in = compact(call(1, "obs_recall", {{"id", id}})) + "\n" +
                   compact(call(2, "obs_recall", {{"id", id}, {"offset", 5000}})) + "\n" +
                   compact(call(3, "obs_recall", {{"id", id}, {"grep", "LINE 17"}, {"offset", 1}})) + "\n" +
                   compact(call(4, "obs_recall", {{"id", "obs_123"}})) + "\n" +
                   compact(call(5, "obs_recall", {{"id", id}, {"limit", 0}, {"offset", 0}})) + "\n";
  auto run = run_mcp(in, {"--packs", "core"});
  std::size_t total = split_lines(big + "\nwarn").size() + 0;
  EXPECT_EQ(tool_text(reply_for(run, 1)).substr(0, tool_text(reply_for(run, 1)).find('\n')),
            "[obs_recall: " + id + " lines=1-200/" + std::to_string(total) + " next_offset=201]");
  EXPECT_EQ(tool_text(reply_for(run, 2)), "[obs_recall: " + id + " lines=5000-" + std::to_string(total) + "/" +
                                              std::to_string(total) + " eof=true]\n");
  std::string grep = tool_text(reply_for(run, 3));
  EXPECT_EQ(grep.substr(0, grep.find('\n')),
            "[obs_recall: " + id + " grep=\"LINE 17\" matches=111 total_lines=" + std::to_string(total) + " eof=true]");
  EXPECT_NE(grep.find("17: line 16\n18: line 17\n19: line 18\n--\n"), std::string::npos);
  EXPECT_EQ(tool_text(reply_for(run, 4)), "unknown_observation: Unknown observation handle: obs_123");
  EXPECT_EQ(tool_text(reply_for(run, 5)), "[obs_recall: " + id + " lines=1-1/" + std::to_string(total) +
                                              " next_offset=2]\n1: line 0");
}

// ------------------------------------------------------------ thread context and mail

TEST_F(RtTest, SessionStartPromptAndStop) {
  // A session without an id leaves a contract record; the next SessionStart with one clears it.
  auto bare = run_hook_exe({"claude", "SessionStart"}, "not json");
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "{}\n");
  fs::path contract = agent_dir_ / "state/velinto-rt/contract/claude.json";
  auto record = read_json_value_file(contract);
  ASSERT_TRUE(record && *record) << contract;
  EXPECT_EQ(compact((**record).at("keys")), "[]");
  EXPECT_EQ((**record).at("problem"), "no session id in the hook input");

  const std::string start = hook_json({{"session_id", "hook-s1"}, {"cwd", root_.string()}, {"source", "startup"}});
  auto claude = run_hook_exe({"claude", "SessionStart"}, start);
  EXPECT_FALSE(fs::exists(contract));
  std::string context = text_or(member(member(claude.answer, "hookSpecificOutput"), "additionalContext"));
  EXPECT_EQ(context.rfind("<kestrum_thread slug=\"@", 0), 0u) << claude.out;
  EXPECT_NE(context.find("thread_id=\"hook-s1\" harness=\"claude\" lease_epoch=\"1\">"), std::string::npos);
  EXPECT_NE(context.find("<kestrum_runtime_rules>\n# Kestrum runtime\n"), std::string::npos);
  // The MCP server started by the same process finds the thread through the process record.
  auto mcp = run_mcp(compact(call(1, "create_goal", {{"objective", "ship the hooks"}})) + "\n", {"--harness", "claude"});
  EXPECT_FALSE(tool_failed(reply_for(mcp, 1))) << tool_text(reply_for(mcp, 1));
  auto again = run_hook_exe({"claude", "SessionStart"}, start);
  EXPECT_NE(compact(again.answer).find("<kestrum_work_state>"), std::string::npos) << again.out;
  EXPECT_NE(compact(again.answer).find("ship the hooks"), std::string::npos);
  auto endpoint = read_json_value_file(session_inbox_path("hook-s1") / "endpoint.json");
  ASSERT_TRUE(endpoint && *endpoint);
  EXPECT_EQ(text_or(member(**endpoint, "runtimeId")).rfind("velinto-rt-claude-", 0), 0u);
  // Cursor gets no runtime rules block (its plug-in carries the rules file).
  auto cursor = run_hook_exe({"cursor", "sessionStart"}, hook_json({{"conversation_id", "cur-1"}}));
  EXPECT_EQ(text_or(member(cursor.answer, "additional_context")).find("kestrum_runtime_rules"), std::string::npos);

  // The first real prompt names the thread and marks the session grounded.
  auto slash = run_hook_exe({"claude", "UserPromptSubmit"}, hook_json({{"session_id", "hook-s1"}, {"prompt", "/compact"}}));
  EXPECT_EQ(compact(slash.answer), "{}");
  fs::path ground = agent_dir_ / "state/velinto-rt/ground/hook-s1.json";
  EXPECT_FALSE(fs::exists(ground)) << "a slash command is no task prompt";
  run_hook_exe({"claude", "UserPromptSubmit"},
               hook_json({{"session_id", "hook-s1"}, {"prompt", "  Make the hooks archive large outputs\nplease"}}));
  auto thread = run_rt({"thread", "show", "hook-s1"});
  EXPECT_EQ(text_or(member(thread.doc, "title")), "Make the hooks archive large outputs") << thread.out;

  // Mail waiting at a stop keeps the agent going; a lost lease keeps mail in the inbox.
  make_thread("sender-session", "codex");
  CallingThread sender{"sender-session", "sender"};
  ASSERT_TRUE(send_thread_message(sender, "hook-s1", "please rebase", SendOptions{}).ok());
  auto stop = run_hook_exe({"claude", "Stop"}, hook_json({{"session_id", "hook-s1"}}));
  EXPECT_EQ(text_or(member(stop.answer, "decision")), "block") << stop.out;
  EXPECT_NE(text_or(member(stop.answer, "reason")).find("please rebase"), std::string::npos);
  auto stop_again = run_hook_exe({"claude", "Stop"}, hook_json({{"session_id", "hook-s1"}}));
  EXPECT_EQ(compact(stop_again.answer), "{}");
  // Antigravity delivers only when it stops for lack of tool calls.
  auto agy = run_hook_exe({"agy", "Stop"}, hook_json({{"conversationId", "hook-s1"}, {"terminationReason", "MAX"}}));
  EXPECT_EQ(compact(agy.answer), "{}");
}

// ------------------------------------------------------------ bridge turns and Cursor usage

TEST_F(RtTest, BridgeTurnsGetOnlyTheGuardAndCursorUsageIsLogged) {
  std::vector<std::string> env = {"PI_CODING_AGENT_DIR=" + agent_dir_.string(), "PATH=/usr/bin:/bin",
                                  "CLI_BRIDGE_BACKEND=claude"};
  auto bridged_start = run_hook_exe({"claude", "SessionStart"}, hook_json({{"session_id", "bridge-s"}}), env);
  EXPECT_EQ(bridged_start.out, "{}\n");
  EXPECT_FALSE(fs::exists(agent_dir_ / "state/pi-sessions.json")) << "a bridge turn binds no thread";
  auto bridged_grep = run_hook_exe({"claude", "PreToolUse"},
                                   hook_json({{"tool_name", "Bash"}, {"tool_input", json::object{{"command", "grep -r x ."}}}}),
                                   env);
  EXPECT_EQ(text_or(member(member(bridged_grep.answer, "hookSpecificOutput"), "permissionDecision")), "deny");

  fs::path usage = agent_dir_ / "state/velinto-rt/usage/cursor/cur-7.jsonl";
  run_hook_exe({"cursor", "stop"}, hook_json({{"conversation_id", "cur-7"}, {"input_tokens", 120}, {"model", "m"}}));
  run_hook_exe({"cursor", "preCompact"}, hook_json({{"conversation_id", "cur-7"}, {"context_tokens", 9000},
                                                    {"context_window_size", 200000}}));
  run_hook_exe({"cursor", "stop"}, hook_json({{"conversation_id", "cur-7"}}));  // nothing to record
  run_hook_exe({"cursor", "stop"}, hook_json({{"conversation_id", "cur.8"}, {"input_tokens", 1}}));
  auto text = read_text_file(usage);
  ASSERT_TRUE(text.ok());
  auto lines = split_lines(*text);
  ASSERT_EQ(lines.size(), 2u) << *text;
  // Each line starts with "t" (the time); the rest is fixed.
  auto without_time = [](std::string_view line) {
    EXPECT_EQ(line.substr(0, 5), R"({"t":)");
    return "{" + std::string(line.substr(line.find(',') + 1));
  };
  EXPECT_EQ(without_time(lines[0]), R"({"generation":null,"model":"m","status":null,"input":120,"output":null,"cacheRead":null,"cacheWrite":null})");
  EXPECT_EQ(without_time(lines[1]), R"({"contextTokens":9000,"contextWindow":200000})");
  EXPECT_FALSE(fs::exists(agent_dir_ / "state/velinto-rt/usage/cursor/cur.8.jsonl"));
  EXPECT_EQ(mode_of(usage), 0600u);
}

// ------------------------------------------------------------ never failing the harness

TEST_F(RtTest, HooksAnswerWhateverTheyAreFed) {
  EXPECT_EQ(run_hook_exe({"claude"}, "{}").status, 2);
  EXPECT_EQ(run_hook_exe({"claude"}, "{}").err, "usage: velinto-rt hook <agy|claude|codex|cursor> <event>\n");
  const std::string samples[] = {
      R"({"session_id":"f1","tool_name":"Bash","tool_input":{"command":"grep -r x ."},"cwd":"/tmp"})",
      R"({"session_id":"f1","prompt":"do the thing properly","cwd":"/tmp"})",
      R"({"conversationId":"f2","toolCall":{"name":"run_command","args":{"CommandLine":"ls"}},"modelName":"gemini"})",
  };
  const char* harnesses[] = {"claude", "codex", "cursor", "agy", "grok", "other"};
  const char* events[] = {"PreToolUse", "PostToolUse", "UserPromptSubmit", "Stop", "SessionStart", "preCompact", "zzz"};
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string s = samples[rng() % std::size(samples)];
    std::string input = s.substr(0, rng() % (s.size() + 1));
    if (round % 3 == 0)
      for (auto& c : input)
        if (rng() % 9 == 0) c = static_cast<char>(rng() % 256);
    auto r = run_hook_exe({harnesses[rng() % 6], events[rng() % 7]}, input);
    EXPECT_EQ(r.status, 0) << input;
    EXPECT_TRUE(r.answer.is_object()) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
}

}  // namespace
}  // namespace velinto_rt::testing
