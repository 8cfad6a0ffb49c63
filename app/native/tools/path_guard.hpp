// Where a tool's path argument points. Reading and searching tools may name any file
// (resolvePath); tools that write go through the guard, which resolves the path as the
// file system will see it, refuses credential locations and confines writes to the
// workspace, ~/works/scratch and ~/works/artifacts. The writer then opens the checked
// parent folder one component at a time without following links and writes below that
// descriptor, so a link swapped in after the check cannot redirect the write.
//
//   auto g = NativeSessionRuntime::resolveCanonicalParentAndTarget(raw, base, agentDir);
//   int dir = NativeSessionRuntime::openGuardedParent(g.parent, /*create=*/true);
//   NativeSessionRuntime::writeAtomically(bytes, dir, g.target.filename(), {}, {});
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velinto::native {

struct GuardedTarget {
  std::filesystem::path target;  // the file to write, links resolved
  std::filesystem::path parent;  // its folder
};

namespace NativeSessionRuntime {

// Absolute, "." and ".." removed, no trailing "/"; touches nothing on disk.
std::filesystem::path standardized(const std::filesystem::path& path);
// A leading "~", "~/..." or "~user/..." expanded; other strings unchanged.
std::string expandTildePath(const std::string& raw);
// The user's home folder, links resolved.
std::filesystem::path homeDirectory();

// `raw` (tilde expanded) against `base`, links resolved as far as the path exists, then
// standardised. Never fails and checks nothing.
std::filesystem::path resolvePath(const std::string& raw, const std::filesystem::path& base);

// The credential locations no tool may write, links resolved.
std::vector<std::filesystem::path> protectedPaths(const std::optional<std::string>& agentDir);

// The guard for writing tools. Creates nothing. Throws CommandFailure "Access to protected
// credential path RAW is blocked." or "Path RAW is outside workspace BASE (and
// ~/works/scratch, ~/works/artifacts).".
GuardedTarget resolveCanonicalParentAndTarget(const std::string& rawPath, const std::filesystem::path& baseResolved,
                                              const std::optional<std::string>& agentDir);

// Opens the folder `parent` (absolute, link-free) from "/" one component at a time with
// O_NOFOLLOW; with `create`, missing folders are made on the way. Returns the descriptor
// (the caller closes it). Throws CommandFailure with the system's error text.
int openGuardedParent(const std::filesystem::path& parent, bool create);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
