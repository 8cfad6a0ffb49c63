#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/command/command_failure.hpp"
#include "app/settings/mcp_servers.hpp"
#include "base/tests/test_support.hpp"

using namespace velinto::settings;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

struct Folder {
  base::testing::ScopedTempDir dir{"mcp-servers"};
  fs::path agent = dir / "agent";
  fs::path file = agent / "mcp.json";
  void write(const std::string& text) {
    fs::create_directories(agent);
    base::testing::write_file(file, text);
  }
  json::value read() const { return json::parse(base::testing::read_file(file)); }
};

}  // namespace

TEST(MCPServers, TolerantReadingSkipsWhatItCannotUse) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no mcp.json
    std::vector<std::string> want;    // server names in order
  } kCases[] = {
      {"no file", std::nullopt, {}},
      {"not JSON", "{torn", {}},
      {"top level an array", "[]", {}},
      {"servers an array", R"({"mcpServers":[{"command":"x"}]})", {}},
      {"sorted, a string member skipped", R"({"mcpServers":{"zeta":{"url":"http://z"},"bad":"x","alpha":{"command":"a"}}})",
       {"alpha", "zeta"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Folder f;
    fs::create_directories(f.agent);
    if (c.file) f.write(*c.file);
    std::vector<std::string> names;
    for (const auto& e : loadMCPServers(f.agent)) names.push_back(e.name);
    EXPECT_EQ(names, c.want);
  }
  Folder f;
  f.write(R"({"mcpServers":{"s":{"command":"npx","args":["-y",1],"env":{"A":"1"},"headers":{"H":2},"description":7}}})");
  auto servers = loadMCPServers(f.agent);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], (MCPServerEntry{"s", "npx", {}, "", "", {}, {{"A", "1"}}}));  // one bad element empties
}

TEST(MCPServers, AddingWritesTheServersKindAndKeepsTheRestOfTheFile) {
  Folder f;
  addMCPServer({"fs", "npx", {"-y", "server-fs"}, "", "", {}, {}}, f.agent);  // no folder, no file yet
  EXPECT_EQ(f.read(), json::parse(R"({"mcpServers":{"fs":{"command":"npx","args":["-y","server-fs"]}}})"));
  EXPECT_EQ((fs::status(f.file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  f.write(R"({"theirs":{"keep":true},"mcpServers":{"web":{"url":"http://old","extra":1},"fs":{"command":"a"}}})");
  addMCPServer({"web", "ignored", {"x"}, "https://mcp.example/sse", "", {{"Authorization", "Bearer t"}}, {{"E", "1"}}},
               f.agent);
  EXPECT_EQ(f.read(), json::parse(R"({"theirs":{"keep":true},"mcpServers":{
      "web":{"url":"https://mcp.example/sse","headers":{"Authorization":"Bearer t"}},"fs":{"command":"a"}}})"));
  EXPECT_EQ(loadMCPServers(f.agent).size(), 2u);

  removeMCPServer("web", f.agent);
  removeMCPServer("never-there", f.agent);
  EXPECT_EQ(f.read(), json::parse(R"({"theirs":{"keep":true},"mcpServers":{"fs":{"command":"a"}}})"));
  // Keys are written sorted and "/" unescaped.
  const std::string text = base::testing::read_file(f.file);
  EXPECT_LT(text.find("\"mcpServers\""), text.find("\"theirs\""));
}

TEST(MCPServers, BrokenFilesAreRefusedAndLeftAlone) {
  const struct {
    const char* name;
    std::string file;
    std::string message;  // empty: any error
  } kCases[] = {
      {"not JSON", "{torn", ""},
      {"top level an array", "[1]", "Expected a JSON object in "},
      {"servers an array", R"({"mcpServers":[]})", "Expected an object for mcpServers in "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.write(c.file);
    for (int op = 0; op < 2; ++op) {
      try {
        if (op == 0) {
          addMCPServer({"x", "cmd", {}, "", "", {}, {}}, f.agent);
        } else {
          removeMCPServer("x", f.agent);
        }
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        if (!c.message.empty()) {
          EXPECT_EQ(std::string(e.what()), c.message + f.file.string() + ".");
        }
      }
      EXPECT_EQ(base::testing::read_file(f.file), c.file);
    }
  }
  // Removing in an existing folder without mcp.json creates it with no servers.
  Folder f;
  fs::create_directories(f.agent);
  removeMCPServer("x", f.agent);
  EXPECT_EQ(f.read(), json::parse(R"({"mcpServers":{}})"));
  // Without the folder, removing fails.
  Folder g;
  EXPECT_ANY_THROW(removeMCPServer("x", g.agent));
}
