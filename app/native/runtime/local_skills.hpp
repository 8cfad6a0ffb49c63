// The skills that exist as plain files on this machine: the agent folder's own, those of
// other agent tools in the home folder, the project's, and the ones shipped with the app's
// Pi plug-in package. A skill is a folder holding "SKILL.md", or, in a "commands" folder,
// one Markdown file. The agent folder's "settings.json" ("skills") can hide skills by name
// or path, and keep the home folder out of the search.
//
//   for (const LocalSkill& s : NativeSessionRuntime::discoverLocalSkills(agentDir, std::nullopt, cwd)) list(s.slug, s.path);
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velinto::native {

struct LocalSkill {
  std::string slug;         // "name:" of its file, else the folder (or command file) name
  std::string description;  // "description:" of its file, else the name
  std::string path;         // the skill file
};

namespace NativeSessionRuntime {
// In discovery order; earlier roots win a name or a file. `includeGlobalAgents` absent:
// the home folder is searched exactly when no agent folder is given. Never throws.
std::vector<LocalSkill> discoverLocalSkills(const std::optional<std::string>& agentDir, std::optional<bool> includeGlobalAgents,
                                            const std::optional<std::string>& cwd);
}  // namespace NativeSessionRuntime

}  // namespace velinto::native
