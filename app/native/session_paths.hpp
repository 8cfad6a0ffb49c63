// Where session journals live under the agent directory, how they are named, and the
// process-wide path registry that remembers the journal of each session id.
//
//   auto root = NativeSessionStore::agentRootURL(std::nullopt);     // ~/.pi/agent
//   registerSessionPath(id, file, std::nullopt);
//   auto found = locateSessionFile(id, std::nullopt);                // registry, then scan
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velinto::native {

namespace NativeSessionStore {
// The given directory, else $PI_CODING_AGENT_DIR, else ~/.pi/agent; tilde expanded,
// neither standardised nor resolved.
std::filesystem::path agentRootURL(const std::optional<std::string>& agentDir);
}  // namespace NativeSessionStore

// Working directory keys shared with the project ledger.
namespace ProjectKey {
std::string canonicalDir(const std::string& path);
// "--" + readable part + "-" + 12 hex digits of SHA-256 + "--".
std::string cwdSlug(const std::string& path);
}  // namespace ProjectKey

// Folder names older releases used: the path with "/" and ":" turned into "-".
std::string legacySlug(const std::string& path);

// Expands a leading "~" or "~/".
std::string expandTilde(const std::string& path);
// Absolute (against the current directory), "." and ".." removed, no trailing "/".
std::string standardizedPath(const std::string& path);
std::string trimmed(std::string_view text);

class SessionPathRegistry {
 public:
  static constexpr std::size_t kCapacity = 500;
  void insert(const std::filesystem::path& file, const std::string& key);
  void remove(const std::string& key);
  std::optional<std::filesystem::path> get(const std::string& key);
  // Removes `key` only while it still maps to `file`.
  void removeIfSame(const std::string& key, const std::filesystem::path& file);
  std::size_t size();
  void clear();

 private:
  std::mutex lock_;
  std::unordered_map<std::string, std::filesystem::path> paths_;
  std::vector<std::string> order_;  // oldest registration first
};

SessionPathRegistry& sessionPathRegistry();
std::string registryKey(const std::string& sessionId, const std::optional<std::string>& agentDir);

void registerSessionPath(const std::string& sessionId, const std::filesystem::path& file,
                         const std::optional<std::string>& agentDir);
std::optional<std::filesystem::path> cachedSessionFile(const std::string& sessionId,
                                                       const std::optional<std::string>& agentDir);
// First entry (listing order) whose lower-cased name ends with `suffix`. Throws
// std::filesystem::filesystem_error when the folder cannot be listed.
std::optional<std::filesystem::path> findSessionFile(const std::filesystem::path& dir, const std::string& suffix);
// Never throw.
std::optional<std::filesystem::path> locateSessionFile(const std::string& sessionId,
                                                       const std::optional<std::string>& agentDir);
std::optional<std::filesystem::path> locateSessionFile(const std::string& sessionId,
                                                       const std::optional<std::string>& cwd,
                                                       const std::optional<std::filesystem::path>& knownFile,
                                                       const std::optional<std::string>& agentDir);

}  // namespace velinto::native
