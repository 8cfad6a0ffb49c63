// tool_load against the registered declarations and a stand-in MCP discovery (the MCP
// client installs the real one), and obs_recall's argument rules.
#include "tool_loading.hpp"
#include "tools_fixture.hpp"

namespace velinto::native::testing {
namespace {

namespace fs = std::filesystem;

class NativeToolsLoading : public ToolsTest {
 protected:
  NativeToolsLoading() {
    fs::create_directories(home_ / ".pi/agent");
    base::testing::write_file(home_ / ".pi/agent/mcp.json",
                              R"({"mcpServers":{"docs tools":{"command":"docs"},"big":{"command":"big"},"down":{"url":"http://127.0.0.1:1/"}}})");
    NativeSessionRuntime::setMCPToolDiscovery({
        .all = [this](const fs::path&) { ++inventories_; return tools("docs_tools", 3); },
        .server = [](const fs::path&, const std::string& server) {
          if (server == "docs tools") return tools("docs_tools", 3);
          if (server == "big") return tools("big", 40);
          return std::vector<DiscoveredMCPTool>{};
        },
        .serverKey = [](std::string_view name) {
          std::string key(name);
          std::replace(key.begin(), key.end(), ' ', '_');
          return key;
        },
    });
  }
  ~NativeToolsLoading() override { NativeSessionRuntime::setMCPToolDiscovery({}); }
  static std::vector<DiscoveredMCPTool> tools(const std::string& server, int count) {
    std::vector<DiscoveredMCPTool> out;
    for (int i = 0; i < count; ++i) {
      out.push_back({"mcp__" + server + "__t" + std::to_string(i), i == 0 ? "  first\nline " + std::string(130, 'd') : ""});
    }
    return out;
  }
  int inventories_ = 0;
};

TEST_F(NativeToolsLoading, NamesAreCheckedAndReported) {
  const std::string rejectTail =
      ". Name exact tools from kestrum_tool_index or mcp__<server> / mcp__<server>__<tool> from mcp_servers.";
  const std::string docsListing = "- mcp__docs_tools__t0: first line " + std::string(109, 'd') +
                                  "...\n- mcp__docs_tools__t1: \n- mcp__docs_tools__t2: ";
  const struct {
    const char* name;
    std::string args, want;
  } kCases[] = {
      {"core name, twice", R"({"names":["  read ","read"]})", "Already declared: read"},
      {"optional native tool", R"({"names":["skill_get"]})", "Declared now: skill_get"},
      {"one bad name spoils all", R"({"names":["read","nope"]})", "error: tool_load declared nothing. Rejected: nope: not registered" + rejectTail},
      {"blank names", R"({"names":[""," "]})", "error: tool_load requires at least one non-empty tool name."},
      {"empty array", R"({"names":[]})", "error: tool_load requires a non-empty names array."},
      {"a string", R"({"names":"read"})", "error: tool_load requires a non-empty names array."},
      {"server by key, then one of its tools", R"({"names":["mcp__docs_tools","mcp__docs_tools__t1"]})",
       "Declared now: mcp__docs_tools__t0, mcp__docs_tools__t1, mcp__docs_tools__t2\nMCP server 'docs tools' (3 tools declared):\n" +
           docsListing},
      {"a server too big to declare", R"({"names":["mcp__big"]})", "MCP server 'big' (40 tools; call tool_load"},
      {"an unreachable server", R"({"names":["mcp__down"]})",
       "error: tool_load declared nothing. Rejected: mcp__down: MCP server 'down' exposed no tools or failed to connect" + rejectTail},
      {"exact tool from the inventory", R"({"names":["mcp__docs_tools__t2","mcp__elsewhere__x"]})",
       "error: tool_load declared nothing. Rejected: mcp__elsewhere__x: not registered" + rejectTail},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out = run("tool_load", c.args);
    EXPECT_EQ(out.substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(inventories_, 1) << "the inventory is fetched at most once per call";
}

TEST_F(NativeToolsLoading, ObservationRecallArguments) {
  EXPECT_EQ(run("obs_recall", R"({"id":"   "})"), "error: obs_recall requires a non-empty id.");
  EXPECT_EQ(run("obs_recall", R"({"id":" obs-missing ","offset":"3","limit":0})"), "error: Unknown observation handle: obs-missing");
}

}  // namespace
}  // namespace velinto::native::testing
