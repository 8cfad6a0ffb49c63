#include "tools_fixture.hpp"

#include <cstdlib>

namespace velinto::native::testing {
namespace fs = std::filesystem;

kc::Json parsed(const std::string& json) {
  kc::Json value;
  std::string error;
  if (!kc::parse_json(json, value, error)) ADD_FAILURE() << "bad test JSON " << json << ": " << error;
  return value;
}

ToolsTest::ToolsTest() {
  home_ = fs::canonical(root_.path()) / "home";
  workspace_ = home_ / "ws";
  fs::create_directories(workspace_);
  homeEnv_.emplace("HOME", home_.string());
  agentEnv_.emplace("PI_CODING_AGENT_DIR", (home_ / ".pi/agent").string());
  context_.cwd = workspace_;
}

ToolResult ToolsTest::call(const std::string& name, const std::string& argumentsJSON) {
  return NativeSessionRuntime::executeTool(name, parsed(argumentsJSON), context_);
}

std::string ToolsTest::run(const std::string& name, const std::string& argumentsJSON) {
  ToolResult r = call(name, argumentsJSON);
  return r.isError ? "error: " + r.text : r.text;
}

}  // namespace velinto::native::testing
