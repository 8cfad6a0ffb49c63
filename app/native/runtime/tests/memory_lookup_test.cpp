// Repository names, memory URIs, and lookup by id through a stand-in engine command line
// that answers `memory list` per scope and records its calls.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/command/command_failure.hpp"
#include "base/tests/test_support.hpp"
#include "memory_lookup.hpp"

namespace velinto::native {
namespace {

namespace NSR = NativeSessionRuntime;
namespace fs = std::filesystem;

TEST(NativeMemoryLookup, RepositoryNamesAndURIs) {
  base::testing::ScopedTempDir dir("native-memory");
  fs::create_directories(dir / "main-repo" / ".git" / "worktrees" / "feature");
  fs::create_directories(dir / "main-repo" / "a" / "b" / "c");
  EXPECT_EQ(NSR::resolveCanonicalRepoName(dir / "main-repo" / "a" / "b" / "c"), "main-repo");
  fs::create_directories(dir / "wt" / "feature-x");
  base::testing::write_file(dir / "wt" / "feature-x" / ".git",
                            "gitdir: " + (dir / "main-repo" / ".git" / "worktrees" / "feature").string() + "\n");
  EXPECT_EQ(NSR::resolveCanonicalRepoName(dir / "wt" / "feature-x"), "main-repo");
  fs::create_directories(dir / "sub--mod");
  base::testing::write_file(dir / "sub--mod" / ".git", "gitdir: ../main-repo/.git/modules/sub\n");
  EXPECT_EQ(NSR::resolveCanonicalRepoName(dir / "sub--mod"), "sub");
  fs::create_directories(dir / "_wt" / "proj--task");
  EXPECT_EQ(NSR::resolveCanonicalRepoName(dir / "_wt" / "proj--task"), "proj");
  fs::create_directories(dir / "plain--name");
  EXPECT_EQ(NSR::resolveCanonicalRepoName(dir / "plain--name"), "plain--name");
  fs::path deep = dir / "main-repo";
  for (int i = 0; i < 15; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(NSR::resolveCanonicalRepoName(deep), "main-repo");
  EXPECT_EQ(NSR::resolveCanonicalRepoName(deep / "e"), "e");

  EXPECT_EQ(NSR::resolveBriselMemoryURI(std::string(" USER "), dir.path()).rfind("brisel://user/", 0), 0u);
  EXPECT_EQ(NSR::resolveBriselMemoryURI(std::string("Global"), dir.path()), "brisel://memory/global");
  EXPECT_EQ(NSR::resolveBriselMemoryURI(std::string("brisel://memory/global"), dir.path()), "brisel://memory/global");
  EXPECT_EQ(NSR::resolveBriselMemoryURI(std::string("whatever"), dir / "main-repo" / "a"), "brisel://project/main-repo");
  EXPECT_EQ(NSR::resolveBriselMemoryURI(std::nullopt, dir / "main-repo"), "brisel://project/main-repo");
}

TEST(NativeMemoryLookup, ListsScopesInOrderUntilAnEntryHasContent) {
  base::testing::ScopedTempDir dir("native-memory-lookup");
  fs::create_directories(dir / "repo" / ".git");
  const fs::path brisel = dir / "brisel";
  const fs::path calls = dir / "calls.txt";
  base::testing::write_file(brisel, "#!/bin/sh\n"
                                    "echo \"$4\" >> '" + calls.string() + "'\n"
                                    "case \"$4\" in\n"
                                    "  brisel://project/*) echo '{\"memories\":[{\"id\":7,\"content\":\"\"}]}' ;;\n"
                                    "  brisel://user/*) echo 'not json' ;;\n"
                                    "  brisel://memory/global) echo '{\"memories\":[{\"id\":7,\"content\":\"kept\",\"uri\":\"brisel://memory/global#7\"},{\"id\":8,\"content\":\"x\"}]}' ;;\n"
                                    "  brisel://fail) exit 3 ;;\n"
                                    "esac\n");
  ::chmod(brisel.c_str(), 0755);
  auto [uri, content] = NSR::lookupBriselMemoryById(7, std::nullopt, brisel, dir / "repo", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(uri, "brisel://memory/global#7");
  EXPECT_EQ(content, "kept");
  const std::string order = base::testing::read_file(calls);
  EXPECT_EQ(order.substr(0, order.find('\n')), "brisel://project/repo");
  EXPECT_EQ(std::count(order.begin(), order.end(), '\n'), 3);

  EXPECT_EQ(NSR::lookupBriselMemoryById(8, std::string("global"), brisel, dir / "repo", {}, {}, {}).first, "brisel://memory/global");
  try {
    NSR::lookupBriselMemoryById(9, std::nullopt, brisel, dir / "repo", {}, {}, {});
    FAIL();
  } catch (const command::CommandFailure& f) {
    EXPECT_STREQ(f.what(), "Memory entry with id 9 was not found.");
  }
  EXPECT_THROW(NSR::lookupBriselMemoryById(7, std::string("brisel://fail"), brisel, dir / "repo", {}, {}, {}),
               command::CommandExitFailure);
}

}  // namespace
}  // namespace velinto::native
