// The catalogue of the eight window-control tools as agents see them: names, descriptions,
// read-only annotations and input schemas. MCP clients get the definitions unchanged in
// tools/list; the native agent gets the same tools as chat-completions function
// declarations. Carrying out a call is VelintoControl's job, not the catalogue's.
//
//   std::string tools = control::toolDefinitionsJson();       // JSON array, catalogue order
//   std::string functions = control::nativeDeclarationsJson();
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace velinto::control {

// The agents a new tab may run: Velinto's own, Pi, a plain terminal and the external
// harnesses (every one but zeroclaw), in the harness list's order.
inline constexpr std::array<std::string_view, 11> kNewSurfaceAgents = {
    "velinto", "pi", "terminal", "antigravity", "ostrel", "openclaw", "claude", "codex", "cursor", "grok", "opencode"};
// Where a conversation can continue (the session transfer targets, in their order).
inline constexpr std::array<std::string_view, 7> kTransferTargets = {"native", "pi",     "antigravity", "claude",
                                                                     "codex",  "cursor", "opencode"};

// The names the control endpoint runs: the eight listed tools, and one that only the
// runtime tool calls and that no catalogue lists.
inline constexpr std::array<std::string_view, 8> kControlToolNames = {
    "velinto_list_surfaces",  "velinto_read_surface",     "velinto_send_to_surface", "velinto_new_surface",
    "velinto_close_surfaces", "velinto_migrate_surfaces", "velinto_rename_surface",  "velinto_gpu_queue"};
inline constexpr std::string_view kRuntimeToolName = "velinto_wake_surface";

// True for the eight names and the runtime's one.
bool isControlToolName(std::string_view name);

// The eight definitions, built afresh on every call, always in catalogue order: a JSON array
// of {"name", "description", "inputSchema"[, "annotations"]}.
std::string toolDefinitionsJson();
// One {"type": "function", "function": {"name", "description", "parameters"}} per
// definition, in the same order; annotations are not carried over.
std::string nativeDeclarationsJson();

}  // namespace velinto::control
