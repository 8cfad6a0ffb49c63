// Importing what an older installation left behind: a legacy native store (its
// database and vault), a legacy sessions.db, USER.md / MEMORY.md memory files and skill
// folders. Every imported entry gets an import_ledger row under a content hash, so a
// repeated import adds only what is new. The entry points are BriselStore methods
// (import_ostrel, merge_native_store, import_markdown_memories, import_skills_from_dir);
// this header holds the report and the small pieces they share.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::store {

// What an import did; each counter counts ledger rows written (or rows inserted by a
// native store merge). The command line shows the first six.
struct ImportReport {
  uint64_t user_memories = 0;
  uint64_t global_memories = 0;
  uint64_t project_memories = 0;
  uint64_t skills = 0;
  uint64_t session_messages = 0;
  uint64_t skipped_duplicates = 0;
  uint64_t events = 0;
  uint64_t team_messages = 0;
  uint64_t vault_notes = 0;
  uint64_t vault_files = 0;

  bool operator==(const ImportReport&) const = default;
};

// Lowercase hex SHA-256 over the parts, each followed by one zero byte.
std::string content_hash(const std::vector<std::string>& parts);

// The entries of a markdown memory file: text between "§" separators, trimmed, cut at
// the first "<!--"; empty entries dropped.
std::vector<std::string> split_memory_entries(std::string_view text);

// description / when_to_use read from any line of a skill file.
struct SkillFileFields {
  std::string description;
  std::string when_to_use;
};
SkillFileFields read_skill_fields(std::string_view text, std::string_view qualified_name);

// Copies the markdown files of a legacy vault folder tree into the store's vault,
// never overwriting and never writing through a symbolic link. Returns the count.
base::Result<uint64_t> copy_vault_files(const std::filesystem::path& legacy_dir,
                                        const std::filesystem::path& vault_dir, bool verbose);

// BRISEL_DEVICE, else USER, else "local-surface".
std::string resolve_import_device();

}  // namespace brisel::store
