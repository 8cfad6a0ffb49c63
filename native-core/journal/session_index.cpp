#include "journal/session_index.hpp"

#include <algorithm>
#include <unordered_set>

#include "journal/journal_reader.hpp"

namespace kc {

const EntryHead* SessionIndex::find(const std::string& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &entries[it->second];
}

bool index_session(const std::string& path, const MappedFile& file, SessionIndex& index, Error& error) {
  index = SessionIndex();
  index.path = path;
  index.entries.reserve(file.size / 256 + 8);
  bool header_seen = false;
  bool ok = true;
  journal::Envelope env;
  std::string scan_error;
  journal::for_each_line(file.view(), [&](const journal::Line& line) {
    auto at = [&] { return std::to_string(line.offset); };
    if (!journal::read_envelope(line.text, env, scan_error)) {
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
    if (index.by_id.count(env.id)) {
      error.set("invalid_session_record", "Duplicate session entry " + env.id);
      return ok = false;
    }
    if (env.type == "session_info" && !env.name.empty()) index.session_name = env.name;
    index.by_id.emplace(env.id, index.entries.size());
    index.leaf_id = env.id;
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
  if (!ok) return false;
  if (!header_seen) {
    error.set("invalid_session_record", "Session header missing");
    return false;
  }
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
    auto it = index.by_id.find(*leaf_id);
    if (it != index.by_id.end()) current = it->second;
  } else {
    auto it = index.by_id.find(index.leaf_id);
    if (it != index.by_id.end()) current = it->second;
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
    auto it = index.by_id.find(parent);
    if (it == index.by_id.end()) break;
    current = it->second;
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
