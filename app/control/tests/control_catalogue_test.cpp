// The control tools' catalogue: what agents see of the window's eight tools.
#include "app/control/control_catalogue.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace velinto::control;

namespace {

json::array definitions() { return json::parse(toolDefinitionsJson()).as_array(); }

const json::object& tool(const json::array& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.at("name").as_string() == name) return t.as_object();
  throw std::runtime_error("no tool " + std::string(name));
}

}  // namespace

TEST(ControlCatalogue, EightToolsInOrderWithAnnotationsOnlyOnTheReadOnlyThree) {
  auto tools = definitions();
  const std::vector<std::string> names = {"velinto_list_surfaces",  "velinto_read_surface",     "velinto_send_to_surface",
                                          "velinto_new_surface",    "velinto_close_surfaces",   "velinto_migrate_surfaces",
                                          "velinto_rename_surface", "velinto_gpu_queue"};
  ASSERT_EQ(tools.size(), names.size());
  const json::value readOnly = json::parse(
      R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& t = tools[i].as_object();
    EXPECT_EQ(t.at("name").as_string(), names[i]);
    EXPECT_EQ(t.at("inputSchema").at("type").as_string(), "object");
    const bool isReadOnly = names[i] == "velinto_list_surfaces" || names[i] == "velinto_read_surface" ||
                            names[i] == "velinto_gpu_queue";
    if (isReadOnly) EXPECT_EQ(t.at("annotations"), readOnly) << names[i];
    else EXPECT_FALSE(t.contains("annotations")) << names[i];
  }
  EXPECT_EQ(toolDefinitionsJson(), toolDefinitionsJson());
}

TEST(ControlCatalogue, SchemasCarryTheirRequiredListsAndBounds) {
  auto tools = definitions();
  struct Case {
    const char* tool;
    const char* required;  // JSON array text, or null when the schema has none
  };
  for (const Case& c : std::initializer_list<Case>{{"velinto_list_surfaces", nullptr},
                                                   {"velinto_read_surface", R"(["surface_id"])"},
                                                   {"velinto_send_to_surface", R"(["surface_id","text"])"},
                                                   {"velinto_new_surface", nullptr},
                                                   {"velinto_close_surfaces", nullptr},
                                                   {"velinto_migrate_surfaces", R"(["target"])"},
                                                   {"velinto_rename_surface", R"(["title"])"},
                                                   {"velinto_gpu_queue", nullptr}}) {
    const auto& schema = tool(tools, c.tool).at("inputSchema").as_object();
    if (c.required) EXPECT_EQ(schema.at("required"), json::parse(c.required)) << c.tool;
    else EXPECT_FALSE(schema.contains("required")) << c.tool;
  }
  EXPECT_EQ(tool(tools, "velinto_list_surfaces").at("inputSchema"), json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tool(tools, "velinto_read_surface").at("inputSchema").at("properties").at("limit"),
            json::parse(R"({"type":"integer","minimum":1,"maximum":200,
                            "description":"Messages to return, newest last (default 20)."})"));
  EXPECT_EQ(tool(tools, "velinto_send_to_surface").at("inputSchema").at("properties").at("text"),
            json::parse(R"({"type":"string"})"));
}

TEST(ControlCatalogue, AgentAndTransferTargetEnumerations) {
  auto tools = definitions();
  const auto& agents = tool(tools, "velinto_new_surface").at("inputSchema").at("properties").at("agent");
  EXPECT_EQ(agents.at("enum"), json::parse(R"(["velinto","pi","terminal","antigravity","ostrel","openclaw","claude",
                                               "codex","cursor","grok","opencode"])"));
  EXPECT_EQ(agents.at("description").as_string(), "Default velinto.");
  const auto& targets = tool(tools, "velinto_migrate_surfaces").at("inputSchema").at("properties").at("target");
  EXPECT_EQ(targets, json::parse(R"({"type":"string","enum":["native","pi","antigravity","claude","codex","cursor","opencode"]})"));
  EXPECT_EQ(tool(tools, "velinto_new_surface").at("inputSchema").at("properties").at("workspace_id").at("description"),
            "Workspace id from velinto_list_surfaces. Use \"new\" for a new workspace.");
}

TEST(ControlCatalogue, NativeDeclarationsMirrorTheDefinitionsWithoutAnnotations) {
  auto tools = definitions();
  auto declarations = json::parse(nativeDeclarationsJson()).as_array();
  ASSERT_EQ(declarations.size(), tools.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& d = declarations[i].as_object();
    EXPECT_EQ(d.at("type").as_string(), "function");
    const auto& f = d.at("function").as_object();
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f.at("name"), tools[i].at("name"));
    EXPECT_EQ(f.at("description"), tools[i].at("description"));
    EXPECT_EQ(f.at("parameters"), tools[i].at("inputSchema"));
  }
  EXPECT_EQ(declarations[0].at("function").at("parameters"), json::parse(R"({"type":"object","properties":{}})"));
}

TEST(ControlCatalogue, TheCoreAcceptsTheEightAndTheRuntimeName) {
  for (auto name : kControlToolNames) EXPECT_TRUE(isControlToolName(name));
  EXPECT_TRUE(isControlToolName("velinto_wake_surface"));
  EXPECT_FALSE(isControlToolName("velinto_workspace_state"));
  EXPECT_FALSE(isControlToolName(""));
  // The catalogue does not list the runtime's name.
  EXPECT_EQ(toolDefinitionsJson().find("velinto_wake_surface"), std::string::npos);
}
