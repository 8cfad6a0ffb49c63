// What the native memory tools need of the engine on the app side: the repository name of
// a working folder's project scope (stable across git worktrees), the engine URI of a
// memory target, and finding a memory entry by its number through `brisel memory list`.
//
//   std::string uri = NativeSessionRuntime::resolveBriselMemoryURI("user", cwd);
//   auto [uri, content] = NativeSessionRuntime::lookupBriselMemoryById(12, std::nullopt, brisel, cwd, agentDir, {}, {});
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/cancel.hpp"

namespace velinto::native::NativeSessionRuntime {

std::string resolveCanonicalRepoName(const std::filesystem::path& cwd);
std::string resolveBriselMemoryURI(const std::optional<std::string>& target, const std::filesystem::path& cwd);

// (uri, content) of the entry. Throws the command runner's failures, or CommandFailure
// "Memory entry with id N was not found.".
std::pair<std::string, std::string> lookupBriselMemoryById(std::int64_t id, const std::optional<std::string>& preferredTarget,
                                                           const std::filesystem::path& brisel, const std::filesystem::path& cwd,
                                                           const std::optional<std::string>& agentDir,
                                                           const std::optional<std::string>& briselBind,
                                                           const std::optional<std::string>& quenchetDir,
                                                           const base::CancelToken& cancel = {});

}  // namespace velinto::native::NativeSessionRuntime
