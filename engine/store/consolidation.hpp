// Consolidation: applying a model's rewrite of one bucket's memory entries (keep, merge,
// update, split, delete) atomically, once per digest, with an immutable archive of the
// entries as they were, refusing entries changed after the model read them.
//
//   auto changes = apply_consolidation_inner(store, "user/alice", sources, ops, device,
//                                            {.sleep = true, .require_quiet = true});
#pragma once

#include "engine/records/memory_records.hpp"
#include "engine/store/store.hpp"

#include <set>

namespace brisel::store {

using Entry = records::memory::Entry;
using Operation = records::Operation;

struct ApplyOptions {
  bool sleep = false;          // a sleep pass of this device: ownership and tag checks
  bool require_quiet = false;  // the bucket must have been quiet for 600 s
};

// Every source id ends up covered by exactly one operation (unclaimed ids become keeps).
Result<std::vector<Operation>> normalize(const std::vector<Operation>& operations, const std::vector<int64_t>& ids);
std::set<std::string> extract_critical_tokens(std::string_view text);
bool verify_split_preserves_tokens(std::string_view text, const std::vector<std::string>& parts);
// {"id":..,"uri":..,"content":..,"tags":[..],"updated_at":..}
std::string entry_compact_json(const Entry& entry);

// The entries a sleep pass shows the model for `bucket`: this device's changed entries,
// then text- and topic-related ones, within 60000 bytes of compact JSON. With no changed
// entry left it prunes the bucket's stale dirty marks and returns nothing.
Result<std::vector<Entry>> sleep_working_region_or_prune_stale(BriselStore& store, std::string_view bucket);

// Lowercase hex SHA-256 of [bucket, sources, normalised operations] as compact JSON.
std::string consolidation_digest(std::string_view bucket, const std::vector<Entry>& sources,
                                 const std::vector<Operation>& normalized);

// Writes "memory-sleep/<digest>.jsonl" (0400) beside the database; an existing file is
// accepted only when byte-identical. Returns its path.
Result<std::filesystem::path> archive_consolidation_preimages(const std::filesystem::path& store_dir,
                                                              std::string_view digest, std::string_view bucket,
                                                              const std::vector<Entry>& preimages,
                                                              const std::vector<Operation>& operations);

// Returns the number of changes, 0 when this digest was applied before.
Result<int64_t> apply_consolidation_inner(BriselStore& store, std::string_view bucket,
                                          const std::vector<Entry>& sources, const std::vector<Operation>& operations,
                                          std::string_view device, ApplyOptions options);
Result<int64_t> apply_consolidation_plan(BriselStore& store, const records::Plan& plan, std::string_view device);
Result<std::optional<Entry>> read_consolidation_entry(BriselStore& store, std::string_view uri, int64_t id);

}  // namespace brisel::store
