// Pi personas: Markdown files with a frontmatter block in the Pi agent's "agents"
// folder, read so that the installer can offer them to other harnesses, and exported
// to Codex as TOML agent files. Exported files start with a fixed header line; files
// without it belong to the user and are never overwritten or deleted.
//
//   auto personas = list_pi_personas(pi_agent_dir() / "agents");
//   auto result = export_codex_personas(home / ".codex" / "agents", personas);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/json_util.hpp"

namespace velinto_rt {

enum class ModelClass { flash, fast, other };

struct PiPersona {
  std::string name, description, instructions;
  std::optional<std::string> thinking;
  bool read_only = false;
  ModelClass model_class = ModelClass::other;
};

extern const char* const kCodexPersonaHeader;

std::optional<std::string> frontmatter_line_value(std::string_view frontmatter, std::string_view key);
bool tools_are_read_only(std::string_view tools);

std::vector<PiPersona> list_pi_personas(const std::filesystem::path& dir);
std::string codex_persona_toml(const PiPersona& p);
Result<json::object> export_codex_personas(const std::filesystem::path& target,
                                           const std::vector<PiPersona>& personas);
void remove_generated_personas(const std::filesystem::path& dir);

// Verb "personas [list|export]".
Result<json::value> personas_verb(const std::vector<std::string>& pos);

}  // namespace velinto_rt
