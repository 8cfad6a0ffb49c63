// Standing instructions for the native agent: the "AGENTS.md" of the agent root and of
// the working directory, and the instruction files of other agent tools ("CLAUDE.md",
// "GEMINI.md", ...) at home and in the project. A tool file whose scope has no AGENTS.md
// is inlined into the system prompt; one whose scope has an AGENTS.md with other text is a
// required read, pending until the session's read results cover it at its revision.
//
//   auto pending = NativeSessionRuntime::pendingExternalInstructionFiles(cwd, agentDir, context);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session_context.hpp"

namespace velinto::native {

struct ExternalInstructionFile {
  std::string path;  // standardized
  std::string text;  // trimmed, never empty
  bool isGlobal = false;
  std::int64_t lineCount = 0;  // pieces of the untrimmed text split at "\n"
  std::int64_t charCount = 0;  // characters of the trimmed text
  std::int64_t mtimeMs = 0;
  std::int64_t byteSize = 0;
  // mtimeMs + ":" + byteSize
  std::string revision() const;
};

// The scope texts of the two AGENTS.md files and the paths already taken, as the system
// prompt and the required-file rule both see them.
struct InstructionScopes {
  std::optional<std::string> agentRootPath, agentRootRaw, globalText;
  std::optional<std::string> projectPath, projectRaw, projectText;
  std::set<std::string> readPaths;
};

namespace ExternalConfigSync {
// ~/.claude/CLAUDE.md, ~/.codex/AGENTS.md, ~/.gemini/GEMINI.md (global), then CLAUDE.md
// and GEMINI.md of `cwd`; missing, non-UTF-8 and blank files and excluded paths skipped.
// Every taken path joins `excludingPaths`. Never fails.
std::vector<ExternalInstructionFile> loadExternalInstructionFiles(const std::string& cwd, std::set<std::string>& excludingPaths);
}  // namespace ExternalConfigSync

namespace NativeSessionRuntime {

// Dot segments removed, symbolic links left alone.
std::string standardizedPath(const std::string& path);
// The whole file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> readUTF8File(const std::string& path);

InstructionScopes instructionScopes(const std::string& cwd, const std::optional<std::string>& agentDir);

std::vector<ExternalInstructionFile> requiredExternalInstructionFiles(const std::string& cwd,
                                                                      const std::optional<std::string>& agentDir);
std::vector<ExternalInstructionFile> pendingExternalInstructionFiles(const std::string& cwd,
                                                                     const std::optional<std::string>& agentDir,
                                                                     const SessionContext& context);

}  // namespace NativeSessionRuntime
}  // namespace velinto::native
