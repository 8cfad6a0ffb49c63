// The native agent's tool vocabulary, written down once: every tool it can use as an
// OpenAI-style function declaration, filtered for the kind of session (may it start child
// agents?) and build (sandboxed?), and the subset a turn declares: the core tools, the
// tools a branch loaded or used, and the extra names the turn adds.
//
//   auto all = NativeSessionRuntime::toolDeclarations(true);
//   auto now = NativeSessionRuntime::lazyToolDeclarations(context, {"vision"}, true);
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "session_context.hpp"

namespace velinto::native::NativeSessionRuntime {

// The "task_handoff" declaration.
kc::Json taskHandoffDeclaration();
// The web tools and the app-control tools live in libraries above this one: each installs
// the source of its declarations (a JSON array of function declarations) at start-up, and
// toolDeclarations appends them after the table, web first. Thread-safe; an empty source
// removes it.
void setWebToolDeclarations(std::function<std::string()> source);
void setAppControlDeclarations(std::function<std::string()> source);

// In table order, then the web and the app-control tools; never fails.
std::vector<kc::Json> toolDeclarations(bool allowSubagent);
// The declarations whose name is a core tool, loaded on the branch, or among `extraNames`.
std::vector<kc::Json> lazyToolDeclarations(const SessionContext& context, const std::set<std::string>& extraNames,
                                           bool allowSubagent);
// The local model's shortlist of optional tools for a prompt (at most 6); the keyword
// shortlist until the local ranking server is reachable.
std::set<std::string> localToolShortlistNames(const std::string& prompt, const SessionContext& context, bool allowSubagent);

}  // namespace velinto::native::NativeSessionRuntime
