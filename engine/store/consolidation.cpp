#include "engine/store/consolidation.hpp"
#include "engine/store/clock.hpp"
#include "engine/store/write_all.hpp"

#include "base/digest.hpp"
#include "engine/store/json_text.hpp"
#include "engine/store/memory_edits.hpp"
#include "engine/store/sleep.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace brisel::store {

namespace json = boost::json;

namespace {

int priority(std::string_view op) {
  if (op == "keep") return 3;
  if (op == "update" || op == "merge" || op == "split") return 2;
  if (op == "delete") return 0;
  return -1;
}

Operation keep_of(int64_t id) {
  Operation o;
  o.op = "keep";
  o.ids = {id};
  return o;
}

json::array int_array(const std::vector<int64_t>& v) {
  json::array a;
  for (auto x : v) a.emplace_back(x);
  return a;
}
json::array text_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& x : v) a.emplace_back(x);
  return a;
}
json::value optional_text(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

// Records in their declared member order (digest) or in ascending key order (archive).
json::object entry_json(const Entry& e, bool sorted) {
  json::object o;
  if (sorted) {
    o["content"] = e.content;
    o["id"] = e.id;
    o["tags"] = text_array(e.tags);
    o["updated_at"] = e.updated_at;
    o["uri"] = e.uri;
  } else {
    o["id"] = e.id;
    o["uri"] = e.uri;
    o["content"] = e.content;
    o["tags"] = text_array(e.tags);
    o["updated_at"] = e.updated_at;
  }
  return o;
}
json::object operation_json(const Operation& op, bool sorted) {
  json::object o;
  if (sorted) {
    o["by"] = int_array(op.by);
    o["content"] = optional_text(op.content);
    o["contents"] = text_array(op.contents);
    o["ids"] = int_array(op.ids);
    o["op"] = op.op;
    o["reason"] = optional_text(op.reason);
  } else {
    o["op"] = op.op;
    o["ids"] = int_array(op.ids);
    o["content"] = optional_text(op.content);
    o["contents"] = text_array(op.contents);
    o["reason"] = optional_text(op.reason);
    o["by"] = int_array(op.by);
  }
  return o;
}

bool is_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Result<std::vector<Operation>> normalize(const std::vector<Operation>& operations, const std::vector<int64_t>& ids) {
  if (operations.size() > 10000 || ids.size() > 10000)
    return message_error("consolidation operation count exceeds 10000");
  const std::unordered_set<int64_t> sources(ids.begin(), ids.end());
  std::unordered_map<int64_t, std::pair<size_t, int>> claims;  // id -> (operation, priority)
  for (size_t i = 0; i < operations.size(); ++i) {
    const auto& op = operations[i];
    const int p = priority(op.op);
    if (p < 0) return message_error("unknown consolidation operation");
    bool usable = true;
    if (op.op == "update" || op.op == "merge") usable = op.content && !trim_view(*op.content).empty();
    if (op.op == "split") {
      usable = op.contents.size() >= 2;
      for (const auto& part : op.contents) usable = usable && !trim_view(part).empty();
    }
    if (!usable) continue;
    for (int64_t id : op.ids) {
      if (!sources.count(id)) continue;
      auto it = claims.find(id);
      if (it == claims.end() || it->second.second < p) claims[id] = {i, p};
    }
  }
  std::vector<Operation> out;
  for (size_t i = 0; i < operations.size(); ++i) {
    const auto& op = operations[i];
    std::vector<int64_t> assigned;
    std::unordered_set<int64_t> seen;
    for (int64_t id : op.ids) {
      auto it = claims.find(id);
      if (it != claims.end() && it->second.first == i && seen.insert(id).second) assigned.push_back(id);
    }
    if (assigned.empty()) continue;
    if (op.op == "keep" || ((op.op == "split" || op.op == "update") && assigned.size() != 1)) {
      for (int64_t id : assigned) out.push_back(keep_of(id));
      continue;
    }
    Operation kept = op;
    kept.ids = assigned;
    if (op.op == "merge" && assigned.size() == 1) kept.op = "update";
    out.push_back(std::move(kept));
  }
  for (int64_t id : ids)
    if (!claims.count(id)) out.push_back(keep_of(id));
  return out;
}

std::set<std::string> extract_critical_tokens(std::string_view text) {
  std::set<std::string> out;
  std::vector<std::string> pieces;
  std::string cur;
  constexpr std::string_view kSplit = "\"'(),;[]`{}";
  for (char c : text) {
    if (is_white(static_cast<unsigned char>(c)) || kSplit.find(c) != std::string_view::npos) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  for (auto p : pieces) {
    constexpr std::string_view kTrim = ".:!?";
    size_t b = p.find_first_not_of(kTrim);
    if (b == std::string::npos) continue;
    p = p.substr(b, p.find_last_not_of(kTrim) - b + 1);
    if (p.size() < 2) continue;
    const bool digit = std::any_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool flag = p.size() > 3 && p.rfind("--", 0) == 0;
    const bool path = p.size() > 3 && p.find('/') != std::string::npos;
    const bool snake = p.size() > 3 && p.find('_') != std::string::npos;
    const bool scoped = p.size() >= 4 && p.find("::") != std::string::npos;
    const bool camel = p[0] >= 'A' && p[0] <= 'Z' &&
                       std::any_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
                       std::any_of(p.begin() + 1, p.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (digit || flag || path || snake || scoped || camel) out.insert(lower(p));
  }
  return out;
}

bool verify_split_preserves_tokens(std::string_view text, const std::vector<std::string>& parts) {
  if (parts.size() < 2 || parts.size() > 6) return false;
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto t = trim_view(parts[i]);
    if (t.size() < 16 || t.size() > 950) return false;
    if (t.find("\xE2\x80\x93") != std::string_view::npos || t.find("\xE2\x80\x94") != std::string_view::npos)
      return false;
    joined += (i ? " \n " : "") + parts[i];
  }
  joined = lower(joined);
  for (const auto& token : extract_critical_tokens(text))
    if (joined.find(token) == std::string::npos) return false;
  return true;
}

std::string entry_compact_json(const Entry& entry) { return json::serialize(entry_json(entry, false)); }

std::string consolidation_digest(std::string_view bucket, const std::vector<Entry>& sources,
                                 const std::vector<Operation>& normalized) {
  json::array entries, ops;
  for (const auto& e : sources) entries.emplace_back(entry_json(e, false));
  for (const auto& o : normalized) ops.emplace_back(operation_json(o, false));
  json::array all;
  all.emplace_back(json::string(bucket));
  all.emplace_back(std::move(entries));
  all.emplace_back(std::move(ops));
  return base::digest::to_hex(base::digest::sha256_bytes(json::serialize(all)));
}

Result<std::filesystem::path> archive_consolidation_preimages(const std::filesystem::path& store_dir,
                                                              std::string_view digest, std::string_view bucket,
                                                              const std::vector<Entry>& preimages,
                                                              const std::vector<Operation>& operations) {
  const auto dir = store_dir / "memory-sleep";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return filesystem_error(dir.string() + ": " + ec.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return filesystem_error(dir.string() + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return message_error("archive directory is a symlink");
  if (::chmod(dir.c_str(), 0700) != 0) return filesystem_error(dir.string() + ": " + std::strerror(errno));
  const auto path = dir / (std::string(digest) + ".jsonl");
  json::object doc;
  json::array ops, originals;
  for (const auto& o : operations) ops.emplace_back(operation_json(o, true));
  for (const auto& e : preimages) originals.emplace_back(entry_json(e, true));
  doc["bucket"] = bucket;
  doc["model"] = "kestrum-flash";
  doc["operations"] = std::move(ops);
  doc["originals"] = std::move(originals);
  const std::string text = json::serialize(doc) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd >= 0) {
    if (auto written = write_all(fd, text, path); !written) return written.error();
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return filesystem_error(path.string() + ": " + std::strerror(err));
    }
    ::close(fd);
    return path;
  }
  if (errno != EEXIST) return filesystem_error(path.string() + ": " + std::strerror(errno));
  if (::lstat(path.c_str(), &st) != 0) return filesystem_error(path.string() + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return message_error("retained archive differs from immutable pre-image");
  std::ifstream in(path, std::ios::binary);
  if (!in) return filesystem_error(path.string() + ": cannot read");
  std::stringstream existing;
  existing << in.rdbuf();
  if (existing.str() != text) return message_error("retained archive differs from immutable pre-image");
  return path;
}

Result<std::optional<Entry>> read_consolidation_entry(BriselStore& store, std::string_view uri, int64_t id) {
  auto exact = parse_exact_memory_uri(uri);
  if (!exact) return exact.error();
  auto& db = store.db();
  auto st = exact->table == MemoryTable::user
                ? db.prepare("SELECT content,tags,updated_at FROM user_memories WHERE id=?1 AND user_id=?2")
            : exact->table == MemoryTable::project
                ? db.prepare("SELECT content,tags,updated_at FROM project_memories WHERE id=?1 AND repo=?2")
                : db.prepare("SELECT content,tags,updated_at FROM global_memories WHERE id=?1 AND topic=?2");
  if (!st) return database_error(st.error());
  (void)st->bind_all(id, exact->key);
  auto row = st->step();
  if (!row) return database_error(row.error());
  if (!*row) return std::optional<Entry>();
  boost::system::error_code ec;
  auto tags = json::parse(st->column_text(1), ec);
  if (ec || !tags.is_array()) return serialization_error(ec ? ec.message() : "tags are not an array");
  Entry e;
  e.id = id;
  e.uri = std::string(uri);
  e.content = st->column_text(0);
  for (const auto& t : tags.as_array()) {
    if (!t.is_string()) return serialization_error("tags must be strings");
    e.tags.emplace_back(t.as_string());
  }
  e.updated_at = st->column_int64(2);
  return std::optional<Entry>(std::move(e));
}

namespace {
// Another entry of the same collection already holding `content`.
Result<bool> other_entry_holds(BriselStore& store, const Entry& p, std::string_view content) {
  auto exact = parse_exact_memory_uri(p.uri);
  if (!exact) return exact.error();
  return other_memory_holds(store, *exact, p.id, content);
}
}  // namespace

Result<int64_t> apply_consolidation_inner(BriselStore& store, std::string_view bucket,
                                          const std::vector<Entry>& sources, const std::vector<Operation>& operations,
                                          std::string_view device, ApplyOptions options) {
  if (sources.empty() || sources.size() > 10000)
    return message_error("consolidation requires 1..10000 source entries");
  std::vector<int64_t> ids;
  for (const auto& s : sources) ids.push_back(s.id);
  auto normalized = normalize(operations, ids);
  if (!normalized) return normalized.error();
  const std::string digest = consolidation_digest(bucket, sources, *normalized);
  auto& db = store.db();
  auto tx = db.begin();
  if (!tx) return database_error(tx.error());
  {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM memory_consolidation_applied WHERE digest=?1)");
    if (!st) return database_error(st.error());
    (void)st->bind(1, digest);
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (st->column_int64(0) != 0) return int64_t{0};
  }
  if (options.require_quiet) {
    auto st = db.prepare("SELECT last_write FROM memory_sleep_buckets WHERE bucket=?1");
    if (!st) return database_error(st.error());
    (void)st->bind(1, bucket);
    auto row = st->step();
    if (!row) return database_error(row.error());
    if (!*row) return database_error("Query returned no rows");
    if (st->column_int64(0) + 600 > now_seconds()) return message_error("bucket is no longer quiet");
  }
  std::unordered_map<int64_t, Entry> pre;
  std::vector<Entry> preimages;
  for (const auto& s : sources) {
    auto b = memory_bucket_of_uri(s.uri);
    if (!b) return b.error();
    if (*b != bucket || pre.count(s.id)) return message_error("consolidation source IDs must be unique in one bucket");
    auto current = read_consolidation_entry(store, s.uri, s.id);
    if (!current) return current.error();
    if (!*current) return message_error("consolidation source was removed");
    const Entry& c = **current;
    if (c.content != s.content || c.updated_at != s.updated_at || (options.sleep && c.tags != s.tags))
      return message_error("consolidation pre-image changed while model was running");
    if (options.sleep) {
      auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM memory_sleep_owned WHERE uri=?1 AND row_id=?2 AND device=?3)");
      if (!st) return database_error(st.error());
      (void)st->bind_all(s.uri, s.id, device);
      auto row = st->step();
      if (!row) return database_error(row.error());
      if (st->column_int64(0) == 0) return message_error("sleep cannot change foreign-device entries");
    }
    pre.emplace(s.id, c);
    preimages.push_back(c);
  }
  if (!store.path() || store.path()->parent_path().empty())
    return message_error("consolidation requires an on-disk store for immutable pre-images");
  auto archive = archive_consolidation_preimages(store.path()->parent_path(), digest, bucket, preimages, *normalized);
  if (!archive) return archive.error();
  int64_t before = 0;
  {
    auto st = db.prepare("SELECT COALESCE(MAX(id),0) FROM events");
    if (!st) return database_error(st.error());
    auto row = st->step();
    if (!row) return database_error(row.error());
    before = st->column_int64(0);
  }
  std::vector<Operation> ordered = *normalized;
  auto rank = [](const Operation& o) {
    return o.op == "delete" ? 0 : o.op == "update" ? 1 : (o.op == "merge" || o.op == "split") ? 2 : 3;
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  int64_t changes = 0;
  for (const auto& op : ordered) {
    if (op.op == "delete") {
      for (int64_t id : op.ids) {
        const Entry& p = pre.at(id);
        if (auto r = store.mutate_memory_id_in_tx(p.uri, p.id, std::nullopt, device); !r) return r.error();
        ++changes;
      }
    } else if (op.op == "update") {
      const Entry& p = pre.at(op.ids.at(0));
      if (!op.content) return message_error("update lacks content");
      if (*op.content == p.content) continue;
      auto taken = other_entry_holds(store, p, *op.content);
      if (!taken) return taken.error();
      auto r = store.mutate_memory_id_in_tx(p.uri, p.id, *taken ? std::nullopt : op.content, device);
      if (!r) return r.error();
      ++changes;
    } else if (op.op == "merge") {
      std::set<std::string> tags;
      for (int64_t id : op.ids) {
        const Entry& p = pre.at(id);
        tags.insert(p.tags.begin(), p.tags.end());
        if (auto r = store.mutate_memory_id_in_tx(p.uri, p.id, std::nullopt, device); !r) return r.error();
        ++changes;
      }
      if (!op.content) return message_error("merge lacks content");
      auto w = store.write_memory_in_tx(pre.at(op.ids.at(0)).uri, *op.content,
                                        std::vector<std::string>(tags.begin(), tags.end()), device, false);
      if (!w) return w.error();
      ++changes;
    } else if (op.op == "split") {
      const Entry& p = pre.at(op.ids.at(0));
      if (!verify_split_preserves_tokens(p.content, op.contents)) continue;
      const std::string first(trim_view(op.contents[0]));
      auto taken = other_entry_holds(store, p, first);
      if (!taken) return taken.error();
      if (*taken) {
        if (auto r = store.mutate_memory_id_in_tx(p.uri, p.id, std::nullopt, device); !r) return r.error();
      } else if (first != p.content) {
        if (auto r = store.mutate_memory_id_in_tx(p.uri, p.id, first, device); !r) return r.error();
      }
      ++changes;
      for (size_t i = 1; i < op.contents.size(); ++i) {
        auto w = store.write_memory_in_tx(p.uri, std::string(trim_view(op.contents[i])), p.tags, device, false);
        if (!w) return w.error();
        ++changes;
      }
    } else if (!options.sleep) {  // keep, outside sleep: rewrite as it stands
      for (int64_t id : op.ids) {
        auto it = pre.find(id);
        if (it == pre.end()) return message_error("unknown kept ID");
        auto w = store.write_memory_in_tx(it->second.uri, it->second.content, it->second.tags, device, true);
        if (!w) return w.error();
        ++changes;
      }
    }
  }
  if (options.sleep) {
    for (const auto& s : sources)
      if (auto r = db.exec("DELETE FROM memory_sleep_dirty WHERE uri=?1 AND row_id=?2", s.uri, s.id); !r)
        return database_error(r.error());
    if (auto r = db.exec("UPDATE memory_sleep_buckets SET failed_until=0 WHERE bucket=?1", bucket); !r)
      return database_error(r.error());
  }
  if (auto r = db.exec("INSERT INTO memory_consolidation_applied VALUES(?1,?2,?3)", digest, archive->string(),
                       now_seconds());
      !r)
    return database_error(r.error());
  if (options.sleep)
    if (auto r = db.exec("DELETE FROM memory_sleep_dirty WHERE bucket=?1 AND event_row>?2", bucket, before); !r)
      return database_error(r.error());
  if (auto r = tx->commit(); !r) return database_error(r.error());
  return changes;
}

Result<int64_t> apply_consolidation_plan(BriselStore& store, const records::Plan& plan, std::string_view device) {
  std::string bucket;
  if (plan.kind == "global") bucket = "global";
  else if (plan.kind == "user" || plan.kind == "project") bucket = plan.kind + "/" + plan.name;
  else return not_found_error("unknown consolidation bucket");
  std::vector<int64_t> ids;
  for (const auto& o : plan.originals) ids.push_back(o.id);
  if (auto n = normalize(plan.operations, ids); !n) return n.error();
  std::vector<Entry> entries;
  for (const auto& o : plan.originals) {
    Entry e;
    e.id = o.id;
    e.content = o.content;
    e.updated_at = o.updated_at;
    if (o.uri) e.uri = *o.uri;
    else if (plan.kind == "global") e.uri = "brisel://memory/" + (o.topic ? *o.topic : std::string("global"));
    else e.uri = "brisel://" + plan.kind + "/" + plan.name;
    entries.push_back(std::move(e));
  }
  return apply_consolidation_inner(store, bucket, entries, plan.operations, device, {});
}

}  // namespace brisel::store
