// A model's capabilities and request settings ("reasoning", "contextWindow", "maxTokens",
// "input", "thinkingLevelMap", sampling parameters, "compat", "headers", ...), layered
// from built-in defaults of well-known providers under the agent folder's model store,
// Pi model list and app settings. Read afresh on every call.
//
//   kc::Json config = NativeSessionRuntime::modelConfig("openai", "o3", agentDir);
//   bool images = NativeSessionRuntime::declaresImageInput(config);
#pragma once

#include <optional>
#include <string>

#include "json/json.hpp"

namespace velinto::native::NativeSessionRuntime {

// Throws "Cannot read <path>: ..." or "Invalid providers in <path>." for unreadable files.
kc::Json modelConfig(const std::string& provider, const std::string& modelId, const std::optional<std::string>& agentDir);

// "input" is an array of strings holding "image" in any letter case.
bool declaresImageInput(const kc::Json& config);

}  // namespace velinto::native::NativeSessionRuntime
