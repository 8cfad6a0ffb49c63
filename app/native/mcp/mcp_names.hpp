// The names under which MCP tools are offered to the model: "mcp__" + server key + "__" +
// tool, cleaned to ASCII letters, digits, "_" and "-", at most 64 characters, unique within
// one listing.
//
//   std::set<std::string> used;
//   auto name = mcp::makeDeclaredName("My Server!", "search.docs", used);  // mcp__My_Server__search_docs
//   bool mine = mcp::ownsDeclaredName("My Server!", name);                  // true
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace velinto::native::mcp {

inline constexpr std::size_t kMaxDeclaredNameLength = 64;

// Every user-perceived character that is not an ASCII letter, digit, "_" or "-" becomes one
// "_" (a letter with combining marks counts once); leading and trailing "_" go.
std::string cleanName(std::string_view name);

// The server's key inside declared names: the cleaned name, or "mcp" when nothing is left.
std::string sanitizedServerKey(std::string_view serverName);

// A declared name not yet in `used` (which it extends): cut to 64 characters, then told
// apart by "_2", "_3", ... within the 64.
std::string makeDeclaredName(std::string_view server, std::string_view tool, std::set<std::string>& used);

// True when `declaredName` begins "mcp__" + the server's key + "__".
bool ownsDeclaredName(std::string_view serverName, std::string_view declaredName);

}  // namespace velinto::native::mcp
