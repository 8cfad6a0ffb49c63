// Skills found as files: the roots in their order, the settings that hide skills, and the
// front matter lines.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tests/temp_dir.hpp"
#include "base/tests/test_support.hpp"
#include "local_skills.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;

class NativeLocalSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("PI_CODING_AGENT_DIR");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path agent() const { return dir_.path() / "agent"; }
  fs::path project() const { return dir_.path() / "project"; }
  static void skill(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    base::testing::write_file(file, text);
  }
  static std::vector<std::string> listing(const std::vector<LocalSkill>& skills, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.slug + "|" + s.description + "|" + fs::relative(s.path, base).string());
    return out;
  }
  base::testing::ScopedTempDir dir_{"native-local-skills"};
};

TEST_F(NativeLocalSkills, RootsInOrderSettingsAndFrontMatter) {
  // The same name in the agent folder and the home folder: the agent folder's wins.
  skill(agent() / "skills/shared/SKILL.md", "name: shared\ndescription: from the agent folder\n");
  skill(home() / ".agents/skills/shared/SKILL.md", "description: from home\n");
  skill(home() / ".claude/skills/pdf/SKILL.md", "---\n  NAME: 'pdf-tools'  \n\tDescription: \"Read PDFs\"\n---\n");
  skill(home() / ".codex/skills/.hidden/SKILL.md", "name: hidden\n");
  std::string late;
  for (int i = 0; i < 20; ++i) late += "line\n";
  skill(home() / ".gemini/skills/late/SKILL.md", late + "name: too-late\n");
  skill(project() / ".claude/commands/review.md", "description:\n");
  skill(project() / ".claude/commands/notes.txt", "name: notes\n");
  skill(project() / ".pi/skills/foo/SKILL.md", "name: foo\n");
  skill(project() / ".pi/skills/bad/SKILL.md", std::string("name: \xff\xfe bad\n"));
  skill(agent() / "npm/node_modules/@kestrum-internal/pi-kestrum/skills/foo/SKILL.md", "name: packaged-foo\n");

  auto all = NSR::discoverLocalSkills(agent().string(), true, project().string());
  EXPECT_EQ(listing(all, dir_.path()), (std::vector<std::string>{
                                           "shared|from the agent folder|agent/skills/shared/SKILL.md",
                                           "pdf-tools|Read PDFs|home/.claude/skills/pdf/SKILL.md",
                                           "late|late|home/.gemini/skills/late/SKILL.md",
                                           "foo|foo|project/.pi/skills/foo/SKILL.md",
                                           "review||project/.claude/commands/review.md",
                                           "packaged-foo|foo|agent/npm/node_modules/@kestrum-internal/pi-kestrum/skills/foo/SKILL.md",
                                       }));

  // A given agent folder searches no home folder unless asked.
  auto own = NSR::discoverLocalSkills(agent().string(), std::nullopt, std::nullopt);
  EXPECT_EQ(listing(own, dir_.path()), (std::vector<std::string>{
                                           "shared|from the agent folder|agent/skills/shared/SKILL.md",
                                           "packaged-foo|foo|agent/npm/node_modules/@kestrum-internal/pi-kestrum/skills/foo/SKILL.md",
                                       }));

  // Settings hide by name (not in the package), by path, and keep the home folder out.
  base::testing::write_file(agent() / "settings.json",
                            R"({"skills":["-skills/foo","-~/.claude/skills/pdf","!~/.agents/skills/**","+ignored"]})");
  auto hidden = NSR::discoverLocalSkills(agent().string(), true, project().string());
  EXPECT_EQ(listing(hidden, dir_.path()), (std::vector<std::string>{
                                              "shared|from the agent folder|agent/skills/shared/SKILL.md",
                                              "review||project/.claude/commands/review.md",
                                              "packaged-foo|foo|agent/npm/node_modules/@kestrum-internal/pi-kestrum/skills/foo/SKILL.md",
                                          }));
}

// With the default agent folder (home/.pi/agent) its skills folder is also the home's Pi
// skills folder: each skill is listed once.
TEST_F(NativeLocalSkills, TheDefaultAgentFolderIsListedOnce) {
  skill(home() / ".pi/agent/skills/one/SKILL.md", "description: only once\n");
  auto skills = NSR::discoverLocalSkills(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(listing(skills, dir_.path()), (std::vector<std::string>{"one|only once|home/.pi/agent/skills/one/SKILL.md"}));
}

}  // namespace
}  // namespace velinto::native
