#include "app/workspace/saved_session_locator.hpp"

#include <algorithm>

#include "app/native/session_paths.hpp"
#include "app/settings/keychain.hpp"
#include "app/settings/text.hpp"

namespace velinto::workspace {
namespace fs = std::filesystem;

namespace {

// Standardised, with links resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// Strictly below `root`: more components, all of the root's first.
bool strictlyInside(const fs::path& path, const fs::path& root) {
  auto p = std::vector<fs::path>(path.begin(), path.end());
  auto r = std::vector<fs::path>(root.begin(), root.end());
  while (!r.empty() && r.back().empty()) r.pop_back();  // a trailing "/" adds an empty component
  while (!p.empty() && p.back().empty()) p.pop_back();
  return p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace

std::optional<fs::path> SavedSessionLocator::validateAuthorized(const fs::path& candidate, const fs::path& sessionsRoot,
                                                                const fs::path& subagentRoot) {
  std::error_code ec;
  // No link at the file itself: what is shown is the file the ledger named, not another.
  if (fs::is_symlink(fs::symlink_status(candidate, ec))) return std::nullopt;
  const fs::path real = resolved(candidate);
  if (settings::lower(real.extension().string()) != ".jsonl") return std::nullopt;
  auto status = fs::status(real, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return std::nullopt;
  if (!strictlyInside(real, sessionsRoot) && !strictlyInside(real, subagentRoot)) return std::nullopt;
  return real;
}

std::optional<fs::path> SavedSessionLocator::resolveFile(const LedgerTarget& target,
                                                         const std::optional<std::string>& agentDir) {
  try {
    const fs::path dir = settings::VelintoKeychain::canonicalAgentDir(agentDir);
    const fs::path sessions = resolved(dir / "sessions");
    const fs::path subagents = resolved(dir / "subagent-sessions");
    if (target.sessionFile) {
      const std::string recorded = settings::trimmed(*target.sessionFile);
      if (!recorded.empty()) {
        const std::string expanded = settings::expandTilde(recorded);
        const fs::path candidate = expanded.starts_with("/") ? fs::path(expanded) : dir / expanded;
        if (auto ok = validateAuthorized(candidate, sessions, subagents)) return ok;
      }
    }
    if (auto found = native::locateSessionFile(target.sessionID, target.projectCwd, std::nullopt, agentDir))
      return validateAuthorized(*found, sessions, subagents);
  } catch (const std::exception&) {
    // Unreadable folders refuse like everything else here.
  }
  return std::nullopt;
}

SavedSessionLocator::FileCheck SavedSessionLocator::inspectProjectFile(const std::string& relativePath,
                                                                       const fs::path& rootURL) {
  const fs::path root = resolved(rootURL);
  const fs::path candidate = (root / relativePath).lexically_normal();
  std::error_code ec;
  fs::path real;
  if (fs::exists(fs::symlink_status(candidate, ec))) {
    real = resolved(candidate);
  } else {
    // Resolve the deepest existing ancestor, then put the missing part back.
    fs::path current = candidate;
    std::vector<fs::path> missing;
    while (current != current.root_path() && !fs::exists(fs::symlink_status(current, ec))) {
      missing.push_back(current.filename());
      current = current.parent_path();
    }
    real = resolved(current);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (!it->empty()) real /= *it;
    real = real.lexically_normal();
  }
  if (!strictlyInside(real, root)) return {true, false};
  auto status = fs::status(real, ec);
  return {false, !ec && fs::exists(status) && !fs::is_directory(status)};
}

}  // namespace velinto::workspace
