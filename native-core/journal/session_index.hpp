// Session journal index and branch resolution: one pass over a mapped journal records,
// for every entry line, where it lies and the envelope members that give the tree; a
// branch is then resolved from a leaf back to its root.
//
//   kc::MappedFile file;  kc::SessionIndex index;  kc::Error err;
//   if (!kc::load_session(path, file, index, err)) return fail(err);
//   std::vector<kc::ResolvedEntry> branch;
//   if (!kc::resolve_branch(index, file, leaf_id, branch, err)) return fail(err);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/platform.hpp"

namespace kc {

struct EntryHead {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string id;
  std::string parent_id;
  std::string type;
  std::string custom_type;
  std::string name;
};

// Hash map from entry id to position in the index's entry list. Open addressing over
// (hash, position) slots: the ids themselves live in the entries, so indexing a large
// journal makes no allocation per entry for the map.
class IdTable {
 public:
  static constexpr std::size_t npos = SIZE_MAX;
  void reserve(std::size_t count);
  std::size_t find(std::string_view id, const std::vector<EntryHead>& entries) const;
  // Maps `id` to `position` unless it is already present (then returns false).
  bool insert(std::string_view id, std::size_t position, const std::vector<EntryHead>& entries);
  // The same in two steps: `hash` and `prefetch` when the id is known, `insert_hashed`
  // later, so the slot's cache line can arrive while the caller does other work.
  static std::uint64_t hash(std::string_view id);
  void prefetch(std::uint64_t hash) const;
  bool insert_hashed(std::uint64_t hash, std::string_view id, std::size_t position,
                     const std::vector<EntryHead>& entries);
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t position_plus_one = 0;  // 0 marks an empty slot
  };
  struct FreeSlots {
    void operator()(Slot* p) const;
  };
  void rehash(std::size_t slot_count);
  // Large tables sit on huge pages where the system offers them: lookups land anywhere
  // in the table, and 4 KiB pages would make most of them a TLB miss.
  std::unique_ptr<Slot[], FreeSlots> slots_;
  std::size_t slot_count_ = 0;
  std::size_t count_ = 0;
};

struct SessionIndex {
  std::string path;
  std::string session_id;
  std::string cwd;
  std::string session_name;
  bool native = false;
  std::uint64_t indexed_size = 0;
  std::vector<EntryHead> entries;
  IdTable by_id;
  std::string leaf_id;

  const EntryHead* find(const std::string& id) const;
};

struct ResolvedEntry {
  std::uint64_t index = 0;
  Json entry;
};

bool index_session(const std::string& path, const MappedFile& file, SessionIndex& index, Error& error);
bool load_session(const std::string& path, MappedFile& file, SessionIndex& index, Error& error);
bool parse_entry(const MappedFile& file, const EntryHead& head, Json& out, Error& error);

// `leaf_id` may be null or empty for the default leaf (the last entry of the file).
bool resolve_branch_heads(const SessionIndex& index, const std::string* leaf_id,
                          std::vector<std::size_t>& out, Error& error);
bool resolve_branch(const SessionIndex& index, const MappedFile& file, const std::string* leaf_id,
                    std::vector<ResolvedEntry>& out, Error& error);
bool resolve_branch_from_json(const Json& value, std::vector<ResolvedEntry>& out, Error& error);

}  // namespace kc
