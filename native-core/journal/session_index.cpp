#include "journal/session_index.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "journal/journal_reader.hpp"

namespace kc {

namespace {

// A small inline hash for ids (usually 8 to 36 bytes): eight bytes at a time, each mixed
// with a multiply and a shift.
std::uint64_t hash_id(std::string_view id) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ id.size();
  std::size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, id.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, id.data() + i, id.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

}  // namespace

void IdTable::FreeSlots::operator()(Slot* p) const { std::free(p); }

void IdTable::reserve(std::size_t count) {
  std::size_t want = 16;
  while (want < count * 2) want *= 2;
  if (want > slot_count_) rehash(want);
}

void IdTable::rehash(std::size_t slot_count) {
  constexpr std::size_t kHugePage = 2u << 20;
  const std::size_t bytes = slot_count * sizeof(Slot);
  Slot* fresh = nullptr;
  if (bytes >= kHugePage) {
    fresh = static_cast<Slot*>(std::aligned_alloc(kHugePage, (bytes + kHugePage - 1) / kHugePage * kHugePage));
    if (fresh) madvise(fresh, bytes, MADV_HUGEPAGE);
  } else {
    fresh = static_cast<Slot*>(std::malloc(bytes));
  }
  if (!fresh) throw std::bad_alloc();
  std::memset(static_cast<void*>(fresh), 0, bytes);
  std::unique_ptr<Slot[], FreeSlots> old(slots_.release());
  const std::size_t old_count = slot_count_;
  slots_.reset(fresh);
  slot_count_ = slot_count;
  const std::size_t mask = slot_count - 1;
  for (std::size_t k = 0; k < old_count; ++k) {
    const Slot& s = old[k];
    if (!s.position_plus_one) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].position_plus_one) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::size_t IdTable::find(std::string_view id, const std::vector<EntryHead>& entries) const {
  if (slot_count_ == 0) return npos;
  const std::uint64_t h = hash_id(id);
  const std::size_t mask = slot_count_ - 1;
  for (std::size_t i = h & mask; slots_[i].position_plus_one; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && entries[s.position_plus_one - 1].id == id) return s.position_plus_one - 1;
  }
  return npos;
}

std::uint64_t IdTable::hash(std::string_view id) { return hash_id(id); }

void IdTable::prefetch(std::uint64_t h) const {
  if (slot_count_ != 0) __builtin_prefetch(&slots_[h & (slot_count_ - 1)], 1);
}

bool IdTable::insert(std::string_view id, std::size_t position, const std::vector<EntryHead>& entries) {
  return insert_hashed(hash_id(id), id, position, entries);
}

bool IdTable::insert_hashed(std::uint64_t h, std::string_view id, std::size_t position,
                            const std::vector<EntryHead>& entries) {
  if ((count_ + 1) * 2 > slot_count_) rehash(slot_count_ == 0 ? 16 : slot_count_ * 2);
  const std::size_t mask = slot_count_ - 1;
  std::size_t i = h & mask;
  for (; slots_[i].position_plus_one; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == h && entries[s.position_plus_one - 1].id == id) return false;
  }
  slots_[i] = Slot{h, position + 1};
  ++count_;
  return true;
}

const EntryHead* SessionIndex::find(const std::string& id) const {
  std::size_t pos = by_id.find(id, entries);
  return pos == IdTable::npos ? nullptr : &entries[pos];
}

bool index_session(const std::string& path, const MappedFile& file, SessionIndex& index, Error& error) {
  index = SessionIndex();
  index.path = path;
  index.entries.reserve(file.size / 256 + 8);
  // Typical entries are a few hundred bytes to a few KB; the table grows when needed.
  index.by_id.reserve(file.size / 1024 + 8);
  bool header_seen = false;
  bool ok = true;
  journal::Envelope env;
  std::string scan_error;
  // Each entry's id goes into the table one line late: its slot is prefetched when the
  // line is read and filled after the next line has been scanned, which hides the cache
  // miss of a large table. Settling comes before any check of the next line, so failures
  // are still reported in file order.
  std::size_t pending = IdTable::npos;
  std::uint64_t pending_hash = 0;
  auto settle = [&]() -> bool {
    if (pending == IdTable::npos) return true;
    const std::string& id = index.entries[pending].id;
    const bool fresh = index.by_id.insert_hashed(pending_hash, id, pending, index.entries);
    pending = IdTable::npos;
    if (!fresh) error.set("invalid_session_record", "Duplicate session entry " + id);
    return fresh;
  };
  journal::for_each_line(file.view(), [&](const journal::Line& line) {
    auto at = [&] { return std::to_string(line.offset); };
    const bool scanned = journal::read_envelope(line.text, env, scan_error);
    if (!settle()) return ok = false;
    if (!scanned) {
      error.set("invalid_session_record", "Invalid session record at byte " + at() + ": " + scan_error);
      return ok = false;
    }
    if (env.type.empty() || env.id.empty()) {
      error.set("invalid_session_record", "Invalid session identity at byte " + at());
      return ok = false;
    }
    if (env.type == "session") {
      if (header_seen || !index.entries.empty()) {
        error.set("invalid_session_record", "Unexpected session header at byte " + at());
        return ok = false;
      }
      Json version;
      std::string err;
      bool version_ok = !env.version_raw.empty() && parse_json(env.version_raw, version, err) &&
                        version.is_number() && round_half_away(version.number) == 3;
      index.cwd = env.cwd;
      Json native;
      if (!env.native_raw.empty() && parse_json(env.native_raw, native, err) && native.is_bool()) {
        index.native = native.boolean != 0;
      }
      if (!version_ok) {
        error.set("session_version_unsupported",
                  "Session format must be migrated by Pi before this reader can restore it.");
        return ok = false;
      }
      index.session_id = env.id;
      header_seen = true;
      return true;
    }
    if (!header_seen) {
      error.set("invalid_session_record", "Session header missing before byte " + at());
      return ok = false;
    }
    if (!env.has_parent_id) {
      error.set("invalid_session_record", "Missing session ancestry at byte " + at());
      return ok = false;
    }
    if (env.type == "session_info" && !env.name.empty()) index.session_name = env.name;
    pending = index.entries.size();
    pending_hash = IdTable::hash(env.id);
    index.by_id.prefetch(pending_hash);
    EntryHead head;
    head.offset = line.offset;
    head.length = line.length;
    head.id = std::move(env.id);
    head.parent_id = std::move(env.parent_id);
    head.type = std::move(env.type);
    head.custom_type = std::move(env.custom_type);
    head.name = std::move(env.name);
    index.entries.push_back(std::move(head));
    return true;
  });
  if (!ok || !settle()) return false;
  if (!header_seen) {
    error.set("invalid_session_record", "Session header missing");
    return false;
  }
  if (!index.entries.empty()) index.leaf_id = index.entries.back().id;
  index.indexed_size = file.size;
  return true;
}

bool load_session(const std::string& path, MappedFile& file, SessionIndex& index, Error& error) {
  if (!file.open_read(path, error)) return false;
  return index_session(path, file, index, error);
}

bool parse_entry(const MappedFile& file, const EntryHead& head, Json& out, Error& error) {
  if (head.offset + head.length > file.size || head.offset + head.length < head.offset) {
    error.set("invalid_session_record", "Session entry outside the mapped file");
    return false;
  }
  std::string err;
  if (!parse_json(std::string_view(file.data + head.offset, head.length), out, err)) {
    error.set("invalid_session_record", "Invalid session entry " + head.id + ": " + err);
    return false;
  }
  return true;
}

bool resolve_branch_heads(const SessionIndex& index, const std::string* leaf_id, std::vector<std::size_t>& out,
                          Error& error) {
  out.clear();
  if (index.entries.empty()) return true;
  std::size_t current = index.entries.size() - 1;
  if (leaf_id && !leaf_id->empty()) {
    std::size_t pos = index.by_id.find(*leaf_id, index.entries);
    if (pos != IdTable::npos) current = pos;
  } else {
    std::size_t pos = index.by_id.find(index.leaf_id, index.entries);
    if (pos != IdTable::npos) current = pos;
  }
  std::unordered_set<std::size_t> visited;
  for (;;) {
    if (!visited.insert(current).second) {
      error.set("invalid_session_record", "Session ancestry loops at " + index.entries[current].id);
      out.clear();
      return false;
    }
    out.push_back(current);
    const std::string& parent = index.entries[current].parent_id;
    if (parent.empty()) break;
    std::size_t pos = index.by_id.find(parent, index.entries);
    if (pos == IdTable::npos) break;
    current = pos;
  }
  std::reverse(out.begin(), out.end());
  return true;
}

bool resolve_branch(const SessionIndex& index, const MappedFile& file, const std::string* leaf_id,
                    std::vector<ResolvedEntry>& out, Error& error) {
  std::vector<std::size_t> heads;
  out.clear();
  if (!resolve_branch_heads(index, leaf_id, heads, error)) return false;
  out.reserve(heads.size());
  for (std::size_t pos : heads) {
    ResolvedEntry r;
    r.index = pos;
    if (!parse_entry(file, index.entries[pos], r.entry, error)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

bool resolve_branch_from_json(const Json& value, std::vector<ResolvedEntry>& out, Error& error) {
  out.clear();
  if (!value.is_array()) {
    error.set("invalid_input", "entries must be a JSON array");
    return false;
  }
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    if (!value.items[i].is_object()) continue;
    out.push_back(ResolvedEntry{i, value.items[i]});
  }
  return true;
}

}  // namespace kc
