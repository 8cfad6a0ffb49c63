// Finding the journal of a saved session that has no live tab, and checking a project file
// path from the activity ledger before the window opens it. A journal is accepted only as a
// ".jsonl" file inside the agent folder's "sessions" or "subagent-sessions" folder, judged
// by where its path really leads, and never through a symbolic link at the file itself.
//
//   auto file = SavedSessionLocator::resolveFile(target, profile.agentDir);   // none: refused
//   auto check = SavedSessionLocator::inspectProjectFile("src/main.cpp", root);
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/uuid.hpp"

namespace velinto::workspace {

// The activity ledger's pointer to a session: its id, its project's folder and the journal
// path the ledger recorded, if any.
struct LedgerTarget {
  std::string sessionID;
  std::optional<std::string> projectCwd;
  std::optional<std::string> sessionFile;
  friend bool operator==(const LedgerTarget&, const LedgerTarget&) = default;
};

struct SavedSessionViewState {
  LedgerTarget target;
  std::string title;
  base::Uuid derivedSurfaceID;
  bool loading = true;
  std::optional<std::string> error;
  friend bool operator==(const SavedSessionViewState&, const SavedSessionViewState&) = default;
};

struct SavedSessionLocator {
  struct FileCheck {
    bool outsideRoot = true;
    bool existsAsRegularFile = false;
    friend bool operator==(const FileCheck&, const FileCheck&) = default;
  };

  // The session's journal, resolved; none when neither the recorded path nor the session
  // store gives an acceptable one. Never throws.
  static std::optional<std::filesystem::path> resolveFile(const LedgerTarget& target,
                                                          const std::optional<std::string>& agentDir);
  // Where `relativePath` leads from `root`, with links resolved as far as the path exists.
  static FileCheck inspectProjectFile(const std::string& relativePath, const std::filesystem::path& root);

  // The resolved candidate when it is an acceptable journal inside one of the two roots.
  static std::optional<std::filesystem::path> validateAuthorized(const std::filesystem::path& candidate,
                                                                 const std::filesystem::path& sessionsRoot,
                                                                 const std::filesystem::path& subagentRoot);
};

}  // namespace velinto::workspace
