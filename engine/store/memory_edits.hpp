// The memory edits that work on one entry at a time (replace or remove by row id, or
// by a piece of its text) and the replication floor of a team scope. Each change goes
// through the store's own mutation so that it is recorded as a memory event in the same
// transaction.
//
//   auto changed = replace_memory_by_id(store, "brisel://memory/build", 7, "use -j2", "laptop");
//   auto floor = ensure_memory_scope(store, "team:kestrum");
#pragma once

#include "engine/store/store.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::store {

// `target` is an exact memory URI, or "user" (brisel://user/<BRISEL_USER|USER|default>),
// "memory" or "global" (brisel://memory/global).
// True when a row changed, false when the target holds no such row (nothing written).
// Errors: "Memory ID must be positive", "Replacement cannot be empty", "expected an
// exact memory URI", database errors (the transaction is rolled back).
// A replacement whose text another entry of the same key already holds removes the
// entry instead, so no duplicate arises.
Result<bool> replace_memory_by_id(BriselStore& store, std::string_view target, int64_t id,
                                  std::string_view replacement, std::string_view actor);
Result<bool> remove_memory_by_id(BriselStore& store, std::string_view target, int64_t id,
                                 std::string_view actor);

// The one entry whose content contains `match` (case-sensitive). Errors as above plus
// "Match text cannot be empty", "Expected a memory URI" and "Ambiguous match: supply id
// or text identifying one memory" (nothing changes).
Result<bool> replace_memory(BriselStore& store, std::string_view target, std::string_view match,
                            std::string_view replacement, std::string_view actor);
Result<bool> remove_memory(BriselStore& store, std::string_view target, std::string_view match,
                           std::string_view actor);

// True when an entry of `exact`'s collection and key other than row `id` already holds
// `content`.
Result<bool> other_memory_holds(BriselStore& store, const ExactMemoryUri& exact, int64_t id,
                                std::string_view content);

// The scope must be "team:<id>" ("scope must be kind:id", "memory replication requires
// an exact team scope" or "invalid team identifier" otherwise).
// The scope's floor, creating the scope at the highest event id when it is new.
Result<int64_t> ensure_memory_scope(BriselStore& store, std::string_view scope);
// Sets the floor ("replication floor cannot be negative") and offers the scope every
// local event above it whose entity is local or came from this same scope.
Result<void> set_memory_replication_floor(BriselStore& store, std::string_view scope, int64_t floor);

}  // namespace brisel::store
