// grep and find against the real rg and fd (fdfind) on small trees.
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::write_file;

using NativeToolsSearch = ToolsTest;

TEST_F(NativeToolsSearch, GrepShapesRipgrepOutput) {
  const std::string ws = workspace_.string();
  std::string fifty;
  for (int i = 1; i <= 50; ++i) fifty += (i == 25 ? "match here" : "line " + std::to_string(i)) + "\n";
  write_file(workspace_ / "a.txt", fifty);
  write_file(workspace_ / "b.md", "Match one\nmatch two\n");
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"no match", R"({"pattern":"zzz"})", "No matches found"},
      {"absolute paths", R"({"pattern":"match","glob":"*.md"})", ws + "/b.md:2:match two"},
      {"ignore case", R"({"pattern":"MATCH ONE","ignoreCase":true})", ws + "/b.md:1:Match one"},
      {"literal", R"({"pattern":"m.tch t","literal":true})", "No matches found"},
      {"limit below one", R"({"pattern":"match","glob":"*.md","ignoreCase":true,"limit":0})",
       ws + "/b.md:1:Match one\n[Output truncated to 1 lines / 50 KB.]"},
      {"missing pattern", R"({"pattern":""})", "error: grep requires pattern."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("grep", c.args), c.want);
  }
  // Context is capped at 20 lines on each side.
  const std::string context = run("grep", R"({"pattern":"match here","context":50})");
  EXPECT_EQ(std::count(context.begin(), context.end(), '\n'), 40) << context;
  const std::string bad = run("grep", R"({"pattern":"("})");
  EXPECT_EQ(bad.rfind("error: rg exited with status 2", 0), 0u) << bad;
}

TEST_F(NativeToolsSearch, GrepCutAtFiftyKilobytes) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "hit " + std::string(40, 'x') + "\n";
  write_file(workspace_ / "many.txt", many);
  // The byte cap comes first here: the last kept line is cut in the middle and counted.
  const std::string out = run("grep", R"({"pattern":"hit","limit":1000})");
  const std::size_t marker = out.rfind("\n[Output truncated to ");
  ASSERT_NE(marker, std::string::npos);
  const std::string body = out.substr(0, marker);
  const auto lines = std::count(body.begin(), body.end(), '\n') + 1;
  EXPECT_EQ(out.substr(marker), "\n[Output truncated to " + std::to_string(lines) + " lines / 50 KB.]");
  EXPECT_LE(body.size(), 51200u);
  EXPECT_GT(body.size(), 51000u);
  // The line limit alone.
  const std::string limited = run("grep", R"({"pattern":"hit","limit":3})");
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 3);
  EXPECT_EQ(limited.substr(limited.rfind('\n')), "\n[Output truncated to 3 lines / 50 KB.]");
}

TEST_F(NativeToolsSearch, FindListsRelativePathsAndHonoursIgnoreFiles) {
  fs::create_directories(workspace_ / "src/deep");
  write_file(workspace_ / "src/a.txt", "");
  write_file(workspace_ / "src/deep/b.txt", "");
  write_file(workspace_ / ".hidden.txt", "");
  write_file(workspace_ / "ignored.txt", "");
  write_file(workspace_ / ".gitignore", "ignored.txt\n");
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"glob, hidden files included", R"({"pattern":"*.txt","path":"src"})", "a.txt\ndeep/b.txt"},
      {"hidden", R"({"pattern":".hidden*"})", ".hidden.txt"},
      {"relative glob with a folder", R"({"pattern":"deep/*.txt"})", "src/deep/b.txt"},
      {"absolute glob", "{\"pattern\":\"" + workspace_.string() + "/src/*.txt\"}", "src/a.txt"},
      {"exact limit", R"({"pattern":"a.txt","limit":1})", "src/a.txt\n[Result or 50 KB limit reached; refine the search.]"},
      {"nothing", R"({"pattern":"*.rs"})", "No files found"},
      {"below a subfolder", R"({"pattern":"*.txt","path":"src/deep"})", "b.txt"},
      {"missing pattern", "{}", "error: find requires pattern."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = run("find", c.args);
    // fd's order is its own; compare sorted lines.
    auto sorted = [](std::string s) {
      std::vector<std::string> lines;
      std::stringstream in(s);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::sort(lines.begin(), lines.end());
      std::string joined;
      for (auto& l : lines) joined += l + "\n";
      return joined;
    };
    EXPECT_EQ(sorted(out), sorted(c.want));
  }
  // Inside a git checkout fd reads the ignore rules itself.
  ASSERT_EQ(std::system(("git -C " + workspace_.string() + " init -q").c_str()), 0);
  EXPECT_EQ(run("find", R"({"pattern":"ignored.txt"})"), "No files found");
}

TEST_F(NativeToolsSearch, FindRefusesANameWithALineBreak) {
  write_file(workspace_ / "bad\nname.txt", "");
  EXPECT_EQ(run("find", R"({"pattern":"*.txt"})"),
            "error: fd returned a path containing a newline under " + workspace_.string() + ".");
}

}  // namespace
}  // namespace velinto::native::testing
