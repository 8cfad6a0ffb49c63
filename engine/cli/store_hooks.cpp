#include "engine/cli/store_hooks.hpp"

#include "engine/skills/blob_store.hpp"
#include "engine/skills/event_authority.hpp"
#include "engine/skills/skill_md_reader_install.hpp"
#include "engine/store/json_text.hpp"

#include <cstdlib>
#include <mutex>

namespace brisel::cli {

namespace {
// The variable trimmed, when it is set and not blank (as the store reads BRISEL_DB).
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  const std::string_view s = v ? store::trim_view(v) : std::string_view();
  if (s.empty()) return std::nullopt;
  return std::filesystem::path(std::string(s));
}

// The store's process-wide services, installed before the first open: schema upgrades
// that index stored skill revisions read their SKILL.md through the skills library.
void install_store_services() {
  static std::once_flag once;
  std::call_once(once, [] { skills::install_skill_md_reader(); });
}

// The skill blob folder beside the database, when there is a database and it opens.
std::optional<std::filesystem::path> skill_blob_root(const store::BriselStore& s) {
  if (!s.path() || s.path()->parent_path().empty()) return std::nullopt;
  auto blobs = skills::SkillBlobStore::open(s.path()->parent_path());
  if (const auto* open = std::get_if<skills::SkillBlobStore>(&blobs)) return open->directory();
  return std::nullopt;
}
}  // namespace

base::Result<store::BriselStore> open_cli_store(const StoreLocation& location) {
  install_store_services();
  std::filesystem::path db;
  std::optional<std::filesystem::path> vault;
  if (location.vault) vault = std::filesystem::path(*location.vault);
  std::string failure;
  if (!location.db) {
    db = store::BriselStore::default_db_path();
    if (!vault) vault = store::BriselStore::default_vault_path();
    failure = "Error opening default store: ";
  } else {
    db = *location.db;
    if (!vault) vault = env_path("BRISEL_VAULT");
    failure = "Error opening store at " + *location.db + ": ";
    const std::filesystem::path folder = db.parent_path();
    std::error_code ec;
    if (location.reads_only && !folder.empty() && !std::filesystem::exists(folder, ec))
      return base::Error{"FILESYSTEM", failure + "folder " + folder.string() + " does not exist"};
  }
  auto s = store::BriselStore::open(db, vault);
  if (!s) return base::Error{s.error().code, failure + s.error().message};
  // Events queued for a team scope are signed with this device's enrolled key.
  skills::install_event_authority(*s);
  return s;
}

base::Result<store::IndexStats> sync_index_with_skills(store::BriselStore& s, const vector::LocalEmbedder& embedder,
                                                       const std::optional<std::string>& bucket) {
  return store::sync_index(s, embedder, bucket, skill_blob_root(s));
}

base::Result<store::DreamReport> dream_with_skills(store::BriselStore& s, const vector::LocalEmbedder& embedder,
                                                   const store::DreamOptions& options) {
  store::DreamOptions with_skills = options;
  with_skills.skill_blob_root = skill_blob_root(s);
  return store::run_dream(s, embedder, with_skills);
}

}  // namespace brisel::cli
