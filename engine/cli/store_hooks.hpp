// How brisel opens its store and reaches the store's optional services: the store is
// opened from the global options, and the verbs that index or dream go through here so
// that the skill side of the store joins in where this build has it.
#pragma once

#include "base/result.hpp"
#include "engine/store/memory_dream.hpp"
#include "engine/store/store.hpp"
#include "engine/store/vector_index.hpp"

#include <optional>
#include <string>

namespace brisel::cli {

struct StoreLocation {
  std::optional<std::string> db;     // --db
  std::optional<std::string> vault;  // --vault
  bool reads_only = false;           // the verb only reads: a --db folder must exist
};

// Neither option: the default database and vault (BRISEL_DB, BRISEL_VAULT, else under the
// Pi agent folder). Only --vault: the default database with that vault. --db: that file,
// with --vault, else BRISEL_VAULT when set, else no vault. The error text is the whole
// line to print: "Error opening default store: ..." or "Error opening store at <db>: ...".
// For a verb that only reads, a --db whose folder does not exist is refused ("Error opening
// store at <db>: folder <folder> does not exist") rather than created with an empty store.
// The store comes with this device's event authority installed, and schema upgrades read
// stored SKILL.md files through the skills library.
base::Result<store::BriselStore> open_cli_store(const StoreLocation& location);

// sync_index and run_dream with whatever skill services this build provides.
base::Result<store::IndexStats> sync_index_with_skills(store::BriselStore& s, const vector::LocalEmbedder& embedder,
                                                       const std::optional<std::string>& bucket);
base::Result<store::DreamReport> dream_with_skills(store::BriselStore& s, const vector::LocalEmbedder& embedder,
                                                   const store::DreamOptions& options);

}  // namespace brisel::cli
