// The MCP servers a profile's agents may use: "mcp.json" in the agent folder, the Pi
// agent's own file for them ({"mcpServers": {NAME: {"command", "args", "env"} or
// {"url", "headers"}, optionally "description"}}). Reading is tolerant; adding and removing
// change only "mcpServers" and keep every other member of the file.
//
//   auto servers = settings::loadMCPServers(agentDir);             // never throws
//   settings::addMCPServer({.name = "fs", .command = "npx", .args = {"-y", "fs-server"}}, agentDir);
//   settings::removeMCPServer("fs", agentDir);                     // throws CommandFailure
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace boost::json {
class object;
}

namespace velinto::settings {

struct MCPServerEntry {
  std::string name;
  std::string command;  // a local server's executable; empty for a remote one
  std::vector<std::string> args;
  std::string url;  // a remote server's address; empty for a local one
  std::string description;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> env;
  friend bool operator==(const MCPServerEntry&, const MCPServerEntry&) = default;
};

// The servers of an "mcpServers" object, by name in plain string order; members that are
// not objects are skipped, members of the wrong type read as empty.
std::vector<MCPServerEntry> readMCPServerEntries(const boost::json::object& servers);

// The servers of agentDir/mcp.json; none when the file or its "mcpServers" cannot be read.
std::vector<MCPServerEntry> loadMCPServers(const std::filesystem::path& agentDir);
// Stores the server under its name (replacing one of that name whole), creating the folder
// when missing. A record with a URL is written as a remote server. Throws CommandFailure
// ("Expected a JSON object in PATH.", "Expected an object for mcpServers in PATH.") or
// the read's and write's own errors; the file is unchanged on failure.
void addMCPServer(const MCPServerEntry& entry, const std::filesystem::path& agentDir);
// Removes the server of that name (a missing one is no error); the folder must exist.
void removeMCPServer(const std::string& name, const std::filesystem::path& agentDir);

}  // namespace velinto::settings
