// A native tool call against a fresh home folder (HOME points there) with a workspace in
// it, run through the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/tests/test_support.hpp"
#include "tool_dispatcher.hpp"

namespace velinto::native::testing {

kc::Json parsed(const std::string& json);

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest();

  // The tool's result; "error: " before the text of an error result.
  std::string run(const std::string& name, const std::string& argumentsJSON);
  ToolResult call(const std::string& name, const std::string& argumentsJSON);

  base::testing::ScopedTempDir root_{"native-tools"};
  std::filesystem::path home_;
  std::filesystem::path workspace_;
  std::optional<base::testing::ScopedEnv> homeEnv_;
  std::optional<base::testing::ScopedEnv> agentEnv_;
  ToolCallContext context_;
};

}  // namespace velinto::native::testing
