// The write guard against real folders and links in a temporary home.
#include <fcntl.h>
#include <unistd.h>

#include "app/command/command_failure.hpp"
#include "path_guard.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;
namespace NSR = NativeSessionRuntime;

class NativeToolsPathGuard : public ToolsTest {
 protected:
  // "target|parent", or "error: " and the message.
  std::string guard(const std::string& raw, const fs::path& base, const std::optional<std::string>& agentDir = {}) {
    try {
      auto g = NSR::resolveCanonicalParentAndTarget(raw, base, agentDir);
      return g.target.string() + "|" + g.parent.string();
    } catch (const command::CommandFailure& f) {
      return std::string("error: ") + f.what();
    }
  }
};

TEST_F(NativeToolsPathGuard, ConfinesWritesAndRefusesCredentials) {
  fs::create_directories(home_ / "works/scratch");
  fs::create_directories(home_ / ".ssh");
  fs::create_directories(home_ / "elsewhere");
  fs::create_directories(home_ / ".pi/agent");
  base::testing::write_file(home_ / ".ssh/id_ed25519", "secret");
  fs::create_symlink(home_ / ".ssh/id_ed25519", workspace_ / "key");
  fs::create_directory_symlink(home_ / "elsewhere", workspace_ / "out");
  fs::create_directory_symlink(workspace_, home_ / "wslink");
  const std::string ws = workspace_.string(), h = home_.string();
  const std::string outside = " is outside workspace " + ws + " (and ~/works/scratch, ~/works/artifacts).";

  const struct {
    const char* name;
    std::string raw;
    fs::path base;
    std::string want;
  } kCases[] = {
      {"two new folders under scratch", "~/works/scratch/a/b/f.txt", workspace_,
       h + "/works/scratch/a/b/f.txt|" + h + "/works/scratch/a/b"},
      {"plain relative", "src/new.txt", workspace_, ws + "/src/new.txt|" + ws + "/src"},
      {"link to a key", "key", workspace_, "error: Access to protected credential path key is blocked."},
      {"linked folder outside", "out/new.txt", workspace_, "error: Path out/new.txt" + outside},
      {"climbs out", "../x.txt", workspace_, "error: Path ../x.txt" + outside},
      {"the workspace itself", ".", workspace_, "error: Path ." + outside},
      {"aws under a home workspace", ".aws/credentials", home_,
       "error: Access to protected credential path .aws/credentials is blocked."},
      {"agent auth", ".pi/agent/auth.json", home_, "error: Access to protected credential path .pi/agent/auth.json is blocked."},
      {"agent mcp servers", ".pi/agent/mcp.json", home_,
       "error: Access to protected credential path .pi/agent/mcp.json is blocked."},
      {"agent settings", "~/.pi/agent/settings.json", home_,
       "error: Access to protected credential path ~/.pi/agent/settings.json is blocked."},
      {"other agent file", ".pi/agent/notes.md", home_, h + "/.pi/agent/notes.md|" + h + "/.pi/agent"},
      {"gh tokens", ".config/gh/hosts.yml", home_, "error: Access to protected credential path .config/gh/hosts.yml is blocked."},
      {"netrc", "~/.netrc", home_, "error: Access to protected credential path ~/.netrc is blocked."},
      {"keyrings", ".local/share/keyrings/login.keyring", home_,
       "error: Access to protected credential path .local/share/keyrings/login.keyring is blocked."},
      {"git credentials", ".git-credentials", home_, "error: Access to protected credential path .git-credentials is blocked."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard(c.raw, c.base), c.want);
  }
  // A workspace reached through a link comes back link-free.
  EXPECT_EQ(guard("f.txt", NSR::resolvePath(".", home_ / "wslink")), ws + "/f.txt|" + ws);
  // The agent root's auth.json is refused even outside the home folder.
  const fs::path agent = root_.path() / "agent";
  fs::create_directories(agent);
  EXPECT_EQ(guard("auth.json", fs::canonical(agent), agent.string()),
            "error: Access to protected credential path auth.json is blocked.");
  EXPECT_EQ(guard("models.json", fs::canonical(agent), agent.string()),
            "error: Access to protected credential path models.json is blocked.");
  // Reading is not confined.
  EXPECT_EQ(run("read", R"({"path":"~/.ssh/id_ed25519"})"), "secret");
}

TEST_F(NativeToolsPathGuard, TheWriteOpensTheCheckedParentWithoutFollowingLinks) {
  // A folder swapped for a link after the check: the walk refuses it, nothing lands outside.
  fs::create_directories(workspace_ / "sub");
  fs::create_directories(home_ / "elsewhere");
  const auto g = NSR::resolveCanonicalParentAndTarget("sub/f.txt", workspace_, std::nullopt);
  fs::remove(workspace_ / "sub");
  fs::create_directory_symlink(home_ / "elsewhere", workspace_ / "sub");
  try {
    ::close(NSR::openGuardedParent(g.parent, true));
    FAIL() << "opened a parent through a link";
  } catch (const command::CommandFailure& f) {
    EXPECT_EQ(std::string(f.what()), "Could not open " + (workspace_ / "sub").string() + ": it is a symbolic link or not a folder.");
  }
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
}

}  // namespace
}  // namespace velinto::native::testing
