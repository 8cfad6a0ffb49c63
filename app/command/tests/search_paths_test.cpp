// Helper location: the PATH pieces, the login-shell probe against real shells, and the
// Git search against real and fake Git files.
#include "app/command/search_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/command/command_failure.hpp"
#include "base/tests/test_support.hpp"

namespace velinto::command {
namespace {
namespace fs = std::filesystem;

void writeExecutable(const fs::path& path, const std::string& content) {
  base::testing::write_file(path, content);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(SearchPaths, UniquePathsKeepsFirstOccurrences) {
  EXPECT_EQ(paths::uniquePaths({"/a", "", "/b", "/a", "/b/", "/c", ""}),
            (std::vector<std::string>{"/a", "/b", "/b/", "/c"}));
}

TEST(SearchPaths, UserPathOrderAndDeduplication) {
  std::string path = paths::composeUserPATH("/usr/bin::/usr/bin:/opt/app", "/opt/app:/shell/bin", "/home/u");
  EXPECT_EQ(path.rfind("/usr/bin:/opt/app:/shell/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/home/u/.local/bin:", 0), 0u)
      << path;
  EXPECT_EQ(path.find("::"), std::string::npos);
  // /usr/bin stays only at its first place, though the fixed list names it again.
  EXPECT_EQ(path.find("/usr/bin", 1), path.find("/usr/bin:/bin"));
  EXPECT_NE(path.find(":/usr/local/bin:"), std::string::npos);
  EXPECT_EQ(path.substr(path.size() - 6), ":/sbin");
}

TEST(SearchPaths, ProbeOutputTakesTheLastMarkerLine) {
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "\n__VELINTO_PATH__=/a:/b\n", "/a:/b"},
      {"profile noise around", "Welcome!\n\n__VELINTO_PATH__=/x\nbye\n", "/x"},
      {"two markers, later wins", "__VELINTO_PATH__=/first\n__VELINTO_PATH__=/second\n", "/second"},
      {"no marker", "hello\n", std::nullopt},
      {"marker not at line start", "x__VELINTO_PATH__=/y\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths::shellPathFromProbe(c.output), c.want);
  }
}

TEST(SearchPaths, ProbesARealLoginShellThroughItsProfile) {
  // dash as a login shell reads $HOME/.profile; its chatter must not disturb the probe.
  base::testing::ScopedTempDir home("shell-home");
  base::testing::write_file(home.path() / ".profile",
                            "echo 'Welcome back'\nexport PATH=/profile/bin:$PATH\necho '__VELINTO_PATH__=/decoy'\n");
  const char* saved = std::getenv("HOME");
  std::string savedHome = saved ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto path = paths::probeLoginShellPATH("/bin/dash");
  ::setenv("HOME", savedHome.c_str(), 1);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->rfind("/profile/bin:", 0), 0u) << *path;
  EXPECT_EQ(paths::probeLoginShellPATH("/no/such/shell"), std::nullopt);
}

TEST(SearchPaths, LoginShellSkipsBareAndNonExecutableNames) {
  base::testing::ScopedTempDir dir("shell");
  base::testing::write_file(dir.path() / "plain", "");
  auto fromBare = loginShell({{"SHELL", "bash"}});
  auto fromFile = loginShell({{"SHELL", (dir.path() / "plain").string()}});
  ASSERT_TRUE(fromBare.has_value());
  EXPECT_EQ(fromBare->front(), '/');
  EXPECT_EQ(fromBare, fromFile);  // both fall through to the user database's shell
  EXPECT_EQ(loginShell({{"SHELL", "/bin/dash"}}), "/bin/dash");
}

TEST(SearchPaths, FindsTheFirstFolderHoldingTheProgram) {
  base::testing::ScopedTempDir dir("locate");
  fs::create_directories(dir.path() / "bundle");
  fs::create_directories(dir.path() / "local");
  writeExecutable(dir.path() / "bundle" / "tool", "#!/bin/sh\n");
  writeExecutable(dir.path() / "local" / "tool", "#!/bin/sh\n");
  base::testing::write_file(dir.path() / "local" / "data", "not executable");
  std::vector<std::string> folders{(dir.path() / "bundle").string(), (dir.path() / "local").string()};
  EXPECT_EQ(paths::findIn("tool", folders), dir.path() / "bundle" / "tool");
  EXPECT_EQ(paths::findIn("data", folders), std::nullopt);
  EXPECT_EQ(paths::findIn("tool", {}), std::nullopt);
}

TEST(SearchPaths, LocateSentences) {
  try {
    locate("no-such-helper-anywhere");
    FAIL();
  } catch (const CommandFailure& f) {
    EXPECT_EQ(f.message().rfind("Could not find no-such-helper-anywhere in ", 0), 0u);
    EXPECT_NE(f.message().find(", /usr/bin, "), std::string::npos) << f.message();
    EXPECT_EQ(f.message().back(), '.');
  }
  EXPECT_EQ(locate("bash").filename(), "bash");
  // Helpers built with the app land beside the running executable and are found there.
  EXPECT_EQ(searchPaths().front(), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(SearchPaths, GitOnlyWhenItIsARealBinary) {
  base::testing::ScopedTempDir dir("git");
  const fs::path script = dir.path() / "script", shims = dir.path() / "shims", linked = dir.path() / "linked";
  fs::create_directories(script);
  fs::create_directories(shims);
  fs::create_directories(linked);
  writeExecutable(script / "git", "#!/bin/sh\necho fake\n");
  fs::copy_file("/usr/bin/git", shims / "git");
  fs::create_symlink("/usr/bin/git", linked / "git");

  EXPECT_EQ(paths::gitIn({script.string()}), std::nullopt);
  EXPECT_EQ(paths::gitIn({shims.string()}), std::nullopt);
  EXPECT_EQ(paths::gitIn({"relative/bin", script.string()}), std::nullopt);
  EXPECT_EQ(paths::gitIn({script.string(), linked.string()}), fs::canonical("/usr/bin/git"));
  EXPECT_EQ(locate("git"), fs::canonical("/usr/bin/git"));
  EXPECT_TRUE(isGitAvailable());
}

}  // namespace
}  // namespace velinto::command
