// The harness plug-in bundle and `velinto-rt emit`: the files each harness gets, their
// exact JSON shapes, the drift check against a written copy, and the executable install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "rt_fixture.hpp"
#include "runtime/plugins.hpp"
#include "runtime/tool_specs.hpp"
#include "runtime/util.hpp"

namespace velinto_rt::testing {
namespace {

namespace fs = std::filesystem;

BundleInput minimal_input() {
  BundleInput in;
  in.runtime_rules = "\n  # Rules\nline\n";
  in.tool_table = std::string(embedded_tools_toml());
  return in;
}

TEST(PluginBundle, FilesAndShapes) {
  auto bundle = emit_harness_plugin(minimal_input());
  ASSERT_TRUE(bundle.ok()) << bundle.error().message;
  std::vector<std::string> paths;
  for (const auto& [p, b] : *bundle) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "agy/kestrum-runtime/hooks.json", "agy/kestrum-runtime/mcp_config.json",
                       "agy/kestrum-runtime/plugin.json", "agy/kestrum-runtime/rules/kestrum-runtime.md",
                       "claude/.claude-plugin/marketplace.json", "claude/plugins/kestrum/.claude-plugin/plugin.json",
                       "claude/plugins/kestrum/.mcp.json", "claude/plugins/kestrum/hooks/hooks.json",
                       "codex/.agents/plugins/marketplace.json", "codex/plugins/kestrum/.codex-plugin/plugin.json",
                       "codex/plugins/kestrum/.mcp.json", "codex/plugins/kestrum/hooks/hooks.json",
                       "cursor/kestrum/.cursor-plugin/plugin.json", "cursor/kestrum/hooks/hooks.json",
                       "cursor/kestrum/mcp.json", "cursor/kestrum/rules/kestrum-runtime.mdc"}));
  auto json_of = [&](const std::string& p) { return compact(parse_json_text(bundle->at(p)).value()); };
  const auto& b = *bundle;
  EXPECT_EQ(b.at("agy/kestrum-runtime/rules/kestrum-runtime.md"), "---\ntrigger: always_on\n---\n\n# Rules\nline\n");
  EXPECT_EQ(b.at("cursor/kestrum/rules/kestrum-runtime.mdc").substr(0, 16), "---\ndescription:");
  for (const auto& [p, bytes] : b)
    if (p.size() > 5 && p.substr(p.size() - 5) == ".json") {
      EXPECT_EQ(bytes.substr(bytes.size() - 2), "}\n") << p;
    }
  // Matchers: before "hooks" for Antigravity, after it for Claude Code and Codex, last for Cursor.
  EXPECT_NE(json_of("agy/kestrum-runtime/hooks.json")
                .find(R"("PreToolUse":[{"matcher":"run_command|read_file|view_file|invoke_subagent|call_mcp_tool|mcp_.*","hooks":[{"type":"command","command":"./libexec/velinto-rt hook agy PreToolUse","timeout":5}]}])"),
            std::string::npos);
  EXPECT_NE(json_of("claude/plugins/kestrum/hooks/hooks.json")
                .find(R"("PreToolUse":[{"hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/libexec/velinto-rt","args":["hook","claude","PreToolUse"],"timeout":5}],"matcher":"Bash"}])"),
            std::string::npos);
  EXPECT_NE(b.at("codex/plugins/kestrum/hooks/hooks.json")
                .find(R"("command": "\"${PLUGIN_ROOT}/libexec/velinto-rt\" hook codex Stop")"),
            std::string::npos);
  EXPECT_NE(json_of("cursor/kestrum/hooks/hooks.json")
                .find(R"("preToolUse":[{"command":"\"${CURSOR_PLUGIN_ROOT}/libexec/velinto-rt\" hook cursor preToolUse","timeout":5,"matcher":"Shell"}])"),
            std::string::npos);
  EXPECT_EQ(json_of("cursor/kestrum/mcp.json"),
            R"({"mcpServers":{"kestrum":{"command":"${CURSOR_PLUGIN_ROOT}/libexec/velinto-rt","args":["mcp","--harness","cursor","--packs","memory,quenchet,mail,media,ops,brisel,monitor","--proxy"]}}})");
  EXPECT_EQ(json_of("claude/plugins/kestrum/.mcp.json"),
            R"({"mcpServers":{"kestrum":{"type":"stdio","command":"${CLAUDE_PLUGIN_ROOT}/libexec/velinto-rt","args":["mcp","--harness","claude","--packs","memory,quenchet,mail,media,ops,brisel,monitor"]}}})");
  EXPECT_EQ(json_of("agy/kestrum-runtime/plugin.json").find("logo"), std::string::npos);

  // A logo and a skill appear in every plug-in that takes them; builds are byte-identical.
  BundleInput with = minimal_input();
  with.logo = "<svg/>";
  with.skills = {{"task-handoff/SKILL.md", "# skill\n"}};
  auto full = emit_harness_plugin(with);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 16u + 2u + 4u);
  for (const char* dir : {"agy/kestrum-runtime", "claude/plugins/kestrum", "codex/plugins/kestrum", "cursor/kestrum"})
    EXPECT_EQ(full->at(std::string(dir) + "/skills/task-handoff/SKILL.md"), "# skill\n") << dir;
  EXPECT_EQ(full->at("cursor/kestrum/assets/logo.svg"), "<svg/>");
  EXPECT_NE(full->at("agy/kestrum-runtime/plugin.json").find("\"logo\": \"assets/logo.svg\""), std::string::npos);
  EXPECT_EQ(*emit_harness_plugin(with), *full);

  BundleInput broken = minimal_input();
  broken.tool_table = "[[tool";
  EXPECT_EQ(emit_harness_plugin(broken).error().code, "invalid_specs");
}

TEST_F(RtTest, EmitCheckAndInstall) {
  const fs::path specs = fs::path(VELINTO_SOURCE_DIR) / "specs";
  const fs::path out = root_ / "dist";
  auto first = run_rt({"emit", "--specs", specs.string(), "--out", out.string(), "--check"});
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(text_or(member(member(first.doc, "error"), "code")), "drift");
  EXPECT_EQ(text_or(member(member(first.doc, "error"), "message"))
                .rfind("dist/ is out of date (32 problems); run `velinto-rt emit`:\nmissing agy/kestrum-runtime/hooks.json\n", 0),
            0u)
      << first.out;

  auto emitted = run_rt({"emit", "--specs", specs.string(), "--out", out.string(), "--with-binary"});
  ASSERT_EQ(emitted.status, 0) << emitted.out;
  EXPECT_EQ(emitted.doc.at("files"), 32);
  ASSERT_EQ(emitted.doc.at("binaries").as_array().size(), 4u);
  fs::path exe = out / "claude/plugins/kestrum/libexec/velinto-rt";
  // The installed copy is this velinto-rt.
  CommandSpec installed{exe.string(), {"version"}, std::nullopt, std::nullopt};
  EXPECT_EQ(run_command_with_timeout(installed, std::nullopt, std::chrono::seconds(10))->out, run_rt({"version"}).out);
  EXPECT_EQ(compact(run_rt({"emit", "--specs", specs.string(), "--out", out.string(), "--check"}).doc),
            compact(json::object{{"ok", true}, {"out", out.string()}}));

  // A changed file, a stray one and a .DS_Store: two problems, and emit repairs both.
  std::ofstream(out / "cursor/kestrum/mcp.json") << "{}\n";
  std::ofstream(out / "notes.txt") << "mine\n";
  std::ofstream(out / ".DS_Store") << "x";
  auto drift = run_rt({"emit", "--specs", specs.string(), "--out", out.string(), "--check"});
  EXPECT_EQ(text_or(member(member(drift.doc, "error"), "message")),
            "dist/ is out of date (2 problems); run `velinto-rt emit`:\nchanged cursor/kestrum/mcp.json\nunexpected notes.txt");
  struct stat before {};
  ::stat((out / "agy/kestrum-runtime/hooks.json").c_str(), &before);
  ASSERT_EQ(run_rt({"emit", "--specs", specs.string(), "--out", out.string()}).status, 0);
  EXPECT_FALSE(fs::exists(out / "notes.txt"));
  struct stat after {};
  ::stat((out / "agy/kestrum-runtime/hooks.json").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);  // an unchanged file is not rewritten
  EXPECT_EQ(run_rt({"emit", "--specs", specs.string(), "--out", out.string(), "--check"}).status, 0);

  // Specs that differ from the compiled-in copies: the last line asks for a rebuild.
  fs::path edited = root_ / "specs";
  fs::create_directories(edited / "rules");
  fs::copy_file(specs / "tools.toml", edited / "tools.toml");
  std::ofstream(edited / "rules/runtime.md") << "# Other rules\n";
  auto stale = run_rt({"emit", "--specs", edited.string(), "--out", out.string(), "--check"});
  std::string message = text_or(member(member(stale.doc, "error"), "message"));
  EXPECT_EQ(message.substr(message.rfind('\n') + 1), "velinto-rt was built from older specs: rebuild the binary");
  EXPECT_NE(message.find("changed agy/kestrum-runtime/rules/kestrum-runtime.md"), std::string::npos);

  // The specs folder is found by walking up from the current folder.
  auto found = locate_specs_dir(std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(fs::exists(*found / "tools.toml"));
}

}  // namespace
}  // namespace velinto_rt::testing
