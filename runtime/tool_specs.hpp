// The tool table: every tool velinto-rt serves over MCP, read from a tools.toml document.
// The canonical document (specs/tools.toml) is compiled into the program; the MCP server
// serves that copy and the plug-in emitter reads the copy on disk with the same parser.
//
//   auto specs = parse_tool_specs(text);          // error message: code "invalid_specs"
//   for (const ToolSpec& t : tool_table()) ...    // the compiled-in copy, parsed once
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

struct ToolFlag {
  std::string name, on;
  std::optional<std::string> off;
};

struct ToolSpec {
  std::string name;
  std::string pack = "core";
  std::string handler = "native";  // "native", "brisel" or "exec"
  std::string description;
  json::object input_schema;  // {"type":"object","properties":{...}[,"required":[...]]}
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::vector<std::string>>> opt;
  std::vector<ToolFlag> flag;
  std::optional<std::string> program;
  std::uint64_t timeout = 30;  // seconds
  std::optional<std::string> stdin_param;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::vector<std::int32_t> ok_exit{0};
  bool optional = false;
};

// Parses a whole tools.toml document; the error's message is the plain validation text
// ("tools.toml: ...", "duplicate tool x", ...), its code "invalid_specs".
Result<std::vector<ToolSpec>> parse_tool_specs(std::string_view document);

// The compiled-in documents, byte for byte as they stood in specs/ at build time.
std::string_view embedded_tools_toml();
std::string_view embedded_runtime_rules();

// The compiled-in table, parsed on first use and kept for the life of the process.
// A compiled-in copy that does not parse stops the program ("embedded tools.toml: ...").
const std::vector<ToolSpec>& tool_table();

}  // namespace velinto_rt
