// What both MCP transports share: the JSON-RPC messages the client sends, the reading of
// replies (a JSON body, server-sent-event data lines, or lines of a child's output), the
// tools of a listing, the ${NAME} expansion of configured values, and the text a tool
// call's reply becomes for the model.
//
//   auto reply = mcp::decodeJSONRPC(body);                  // throws CommandFailure
//   auto [text, isError] = mcp::parseToolCallResult(reply, "docs");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velinto::native::mcp {

// One usable entry of a "tools/list" result.
struct RawTool {
  std::string name;             // never empty
  std::string description;      // possibly empty
  std::string inputSchemaJSON;  // a JSON object
};

// What a tool call gives the model.
struct ToolResult {
  std::string text;
  bool isError = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kDefaultSchema = R"({"type":"object","properties":{}})";

// The messages, serialized compactly. `argumentsJson` must be a JSON object.
std::string initializeMessage();
std::string initializedNotification();
std::string listToolsMessage(const std::optional<std::string>& cursor);
std::string callToolMessage(const std::string& toolName, const std::string& argumentsJson);

// The arguments a model sent, as an object: anything that is not a JSON object becomes {}.
std::string argumentsObject(std::string_view argumentsJson);

// ${NAME} references replaced by the variables of the process environment (unset: nothing).
// Inserted text is not expanded again; a "${" with no "}" after it stays with the rest.
std::string expandEnvVars(std::string_view text);

// A reply body as one JSON object: the whole body when it is one, else the first data line
// holding "result" or "error", else the last data line holding an object. Returns the
// object's compact JSON. Throws CommandFailure "Invalid MCP JSON-RPC response.".
std::string decodeJSONRPC(std::string_view body);

// The first line of a child's output holding a JSON object whose numeric "id" is
// `expectId`, trimmed; none yet when there is no such line. A line that is not UTF-8 (a
// character still arriving, or garbage) is no reply.
std::optional<std::string> extractRPCMessage(std::string_view output, int expectId);

// The tools of one "tools/list" reply, in the server's order, and its non-empty nextCursor.
struct ToolsPage {
  std::vector<RawTool> tools;
  std::optional<std::string> nextCursor;
};
ToolsPage readToolsPage(std::string_view replyJson);

// A "tools/call" reply (a JSON object) rendered for the model.
ToolResult parseToolCallResult(std::string_view replyJson, const std::string& server);

// Splits at LF, VT, FF, CR, CR LF, NEL, LS and PS, dropping empty lines.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace velinto::native::mcp
