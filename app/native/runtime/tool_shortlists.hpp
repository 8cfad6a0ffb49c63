// Which tools a native turn declares: the core set declared in every turn, the optional
// families of the system prompt's tool index, the tools a branch has already loaded or
// used, and the keyword shortlist of optional tools for a prompt.
//
//   auto loaded = NativeSessionRuntime::loadedToolNames(context);
//   auto picks = NativeSessionRuntime::keywordToolShortlist(prompt, candidates, 6);
#pragma once

#include <set>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "session_context.hpp"

namespace velinto::native {

struct ToolFamily {
  std::string family;
  std::string description;
  std::vector<std::string> tools;
};

struct ToolCandidate {
  std::string name;
  std::string text;  // the tool's description, or ""
};

namespace NativeSessionRuntime {

const std::set<std::string>& coreToolNames();
// `controlToolNames` are the app-control tools (listed, sorted, only with allowSubagent).
std::vector<ToolFamily> optionalToolFamilies(bool allowSubagent, const std::vector<std::string>& controlToolNames = {},
                                             bool sandboxed = false);
std::set<std::string> loadedToolNames(const SessionContext& context);
std::vector<std::string> declaredNamesFromToolLoadResult(const kc::Json& message);
// Lower-cased letter-and-number words of at least 3 characters, stop words dropped.
std::set<std::string> tokenize(const std::string& text);
std::set<std::string> keywordToolShortlist(const std::string& prompt, const std::vector<ToolCandidate>& candidates,
                                           std::size_t topK);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
