// Read-only lookups over the skill package tables of the store: packages, heads and the
// state they add up to, revisions, manifest and blob digests, idempotency entries and
// the catalog generation. Failures are SkillErrors (DB_ERROR with the lookup's prefix).
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/skill_records.hpp"
#include "engine/store/skill_error.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::store {

template <typename T>
using SkillResult = std::variant<T, SkillError>;

struct PackageRow {
  std::string package_id, scope_kind, scope_id, slug;
};
struct SkillHead {
  std::string revision_digest;
  std::string kind;  // "content" or "tombstone"
};
enum class HeadState { active, conflicted, deleted, deleted_conflict };
// The state a package's heads put it in: deleted with no head or one tombstone head,
// deleted_conflict when a tombstone is one of several, else active or conflicted.
HeadState head_state(const std::vector<SkillHead>& heads);

class SkillCatalog {
 public:
  explicit SkillCatalog(base::sqlite::Database& db) : db_(db) {}
  SkillResult<std::optional<PackageRow>> package_by_id(std::string_view package_id);
  SkillResult<std::optional<PackageRow>> package_by_slot_slug(std::string_view scope_kind, std::string_view scope_id,
                                                              std::string_view slug);
  SkillResult<std::vector<PackageRow>> packages_in_scope(std::string_view scope_kind, std::string_view scope_id);
  SkillResult<std::vector<SkillHead>> heads(std::string_view package_id);
  SkillResult<HeadState> state_of(std::string_view package_id);
  // The stored canonical JSON of a revision.
  SkillResult<std::optional<std::string>> revision_json(std::string_view digest);
  // The stored revision decoded; a stored text that does not decode is DB_ERROR
  // "stored revision digest {digest} failed to parse: {error}".
  SkillResult<std::optional<records::PackageRevision>> revision(std::string_view digest);
  SkillResult<std::optional<std::string>> manifest_digest_of(std::string_view digest);
  SkillResult<std::optional<std::string>> blob_digest_of_file(std::string_view manifest_digest, std::string_view path);
  // (request digest, result JSON); a stored result that is not JSON is an error.
  SkillResult<std::optional<std::pair<std::string, std::string>>> idempotency_get(std::string_view principal,
                                                                                  std::string_view key);
  SkillResult<int64_t> catalog_generation();

 private:
  base::sqlite::Database& db_;
};

// The digest text itself, or INVALID_URI "revision must be a blake3: digest" /
// "revision digest must be 64 lowercase hex characters".
SkillResult<std::string> check_revision_digest_text(std::string_view text);

}  // namespace brisel::store
