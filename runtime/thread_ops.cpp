#include "runtime/thread_ops.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "runtime/lock.hpp"
#include "runtime/paths.hpp"
#include "runtime/slugs.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

RtError stale_epoch(const ThreadRecord& r, std::int64_t expected) {
  return rt_error("stale_lease_epoch", "thread @" + r.slug + " is at lease_epoch " +
                                           std::to_string(r.lease_epoch) + ", not " +
                                           std::to_string(expected) + "; reread it");
}

Result<ThreadRecord> resolve_or_not_found(const ThreadRegistry& reg, const std::string& ref) {
  auto r = registry_resolve_thread(reg, ref);
  if (!r) return r.error();
  if (!*r) return rt_error("thread_not_found", "no thread " + ref);
  return **r;
}

// Runs `op(registry)` under the registry lock; `op` saves when it changes something.
template <typename Op>
auto locked_registry(Op&& op) -> decltype(op(std::declval<ThreadRegistry&>())) {
  auto path = resolve_pi_session_registry_path();
  return with_lock_file(path, [&]() -> decltype(op(std::declval<ThreadRegistry&>())) {
    auto reg = load_thread_registry(path);
    if (!reg) return reg.error();
    return op(*reg);
  });
}

OptText session_role_from_env() {
  const char* role = std::getenv("PI_SESSION_ROLE");
  if (role && !is_blank(role)) return std::string(role);
  return std::nullopt;
}

Result<BackendBinding> registry_resolve(ThreadRegistry& reg, const std::string& harness,
                                        const std::string& session_id, const std::string& key,
                                        const std::string& cwd, const OptText& surface) {
  if (auto found = find_thread_for_backend_session(reg, harness, session_id)) return *found;
  OptText role = session_role_from_env();
  auto slug = pick_free_slug(reg, key, role);
  if (!slug) return slug.error();
  if (auto s = register_thread_session(reg, key, *slug, role, std::nullopt, cwd); !s)
    return s.error();
  ThreadRecord rec = *lookup_registry_thread(reg, key);
  rec.lease_epoch = 1;
  rec.lease = ThreadLease{harness, key, surface, rt_now_timestamp()};
  rec.previous.reset();
  rec.forked_from.reset();
  write_thread_entry(reg, rec);
  if (auto s = save_thread_registry(reg); !s) return s.error();
  return make_binding(*lookup_registry_thread(reg, key), key, harness);
}

}  // namespace

Result<BackendBinding> ensure_thread_for_session(const std::string& harness,
                                                 const std::string& session_id,
                                                 const std::string& cwd, const OptText& surface) {
  std::string key = normalize_harness_session_id(harness, session_id);
  // Fast path without the lock: most hook calls find their thread already there.
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  if (auto found = find_thread_for_backend_session(*reg, harness, session_id)) return *found;
  return locked_registry([&](ThreadRegistry& r) {
    return registry_resolve(r, harness, session_id, key, cwd, surface);
  });
}

Result<BackendBinding> bind_thread(const std::string& reference, const std::string& harness,
                                   const std::string& session_id, const OptText& surface,
                                   std::optional<std::int64_t> expected_epoch,
                                   const OptText& from_harness) {
  std::string key = normalize_harness_session_id(harness, session_id);
  if (!is_valid_thread_key(key)) return rt_error("invalid_key", "invalid session key " + key);
  return locked_registry([&](ThreadRegistry& reg) -> Result<BackendBinding> {
    auto rec = resolve_or_not_found(reg, reference);
    if (!rec) return rec.error();
    if (expected_epoch && *expected_epoch != rec->lease_epoch)
      return stale_epoch(*rec, *expected_epoch);
    if (auto owner = resolve_registry_key(reg, key); owner && *owner != rec->thread_id)
      return rt_error("backend_owned",
                      "session " + key + " already belongs to thread " + *owner);
    if (rec->lease.session_id == key) return make_binding(*rec, key, harness);
    ThreadRecord next = *rec;
    next.previous = rec->lease;
    if (next.previous->harness == "unknown" && from_harness) next.previous->harness = *from_harness;
    next.lease = ThreadLease{harness, key, surface ? surface : rec->lease.surface_id,
                             rt_now_timestamp()};
    next.lease_epoch = rec->lease_epoch + 1;
    write_thread_entry(reg, next);
    bind_backend_session(reg, key, rec->thread_id, harness);
    if (auto s = save_thread_registry(reg); !s) return s.error();
    return make_binding(*lookup_registry_thread(reg, rec->thread_id), key, harness);
  });
}

Result<BackendBinding> reclaim_thread(const std::string& harness, const std::string& session_id,
                                      std::optional<std::int64_t> expected_epoch) {
  return locked_registry([&](ThreadRegistry& reg) -> Result<BackendBinding> {
    auto found = find_thread_for_backend_session(reg, harness, session_id);
    if (!found) return rt_error("thread_not_found", "session " + session_id + " has no thread");
    if (found->lease_active) return *found;
    const ThreadRecord& rec = found->record;
    if (expected_epoch && *expected_epoch != rec.lease_epoch)
      return stale_epoch(rec, *expected_epoch);
    ThreadRecord next = rec;
    next.previous = rec.lease;
    next.lease = ThreadLease{harness, found->backend_key, std::nullopt, rt_now_timestamp()};
    next.lease_epoch = rec.lease_epoch + 1;
    write_thread_entry(reg, next);
    if (auto s = save_thread_registry(reg); !s) return s.error();
    return make_binding(*lookup_registry_thread(reg, rec.thread_id), found->backend_key, harness);
  });
}

Result<BackendBinding> undo_thread(const std::string& reference, std::int64_t epoch) {
  return locked_registry([&](ThreadRegistry& reg) -> Result<BackendBinding> {
    auto rec = resolve_or_not_found(reg, reference);
    if (!rec) return rec.error();
    if (epoch != rec->lease_epoch) return stale_epoch(*rec, epoch);
    if (!rec->previous)
      return rt_error("nothing_to_undo", "thread @" + rec->slug + " has no previous lease");
    ThreadRecord next = *rec;
    next.lease = *rec->previous;
    next.lease.acquired_at = rt_now_timestamp();
    next.previous = rec->lease;
    next.lease_epoch = rec->lease_epoch + 1;
    write_thread_entry(reg, next);
    if (auto s = save_thread_registry(reg); !s) return s.error();
    auto now = *lookup_registry_thread(reg, rec->thread_id);
    return make_binding(now, now.lease.session_id, now.lease.harness);
  });
}

Result<BackendBinding> rename_thread(const std::string& reference, const std::string& name,
                                     bool if_empty) {
  return locked_registry([&](ThreadRegistry& reg) -> Result<BackendBinding> {
    auto rec = resolve_or_not_found(reg, reference);
    if (!rec) return rec.error();
    auto view = [&](const ThreadRecord& r) {
      return make_binding(r, r.thread_id, r.lease.harness);
    };
    if (if_empty && rec->name) return view(*rec);
    // Collapse white space and keep at most 80 characters (not bytes).
    std::istringstream words(name);
    std::string word, title;
    while (words >> word) title += (title.empty() ? "" : " ") + word;
    std::size_t chars = 0, cut = title.size();
    for (std::size_t i = 0; i < title.size(); ++i) {
      if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80) {
        if (chars == 80) {
          cut = i;
          break;
        }
        ++chars;
      }
    }
    title.resize(cut);
    json::object& sessions = registry_object_entry(reg, "sessions");
    json::object& entry = sessions[rec->thread_id].as_object();
    if (title.empty()) {
      if (!rec->name) return view(*rec);
      put(entry, "name", nullptr);
    } else {
      if (rec->name && *rec->name == title) return view(*rec);
      put(entry, "name", json::value(title));
    }
    put(entry, "updated_at", json::value(rt_now_timestamp()));
    if (auto s = save_thread_registry(reg); !s) return s.error();
    return view(*lookup_registry_thread(reg, rec->thread_id));
  });
}

Result<BackendBinding> show_thread(const std::string& reference) {
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  auto rec = resolve_or_not_found(*reg, reference);
  if (!rec) return rec.error();
  return make_binding(*rec, rec->thread_id, rec->lease.harness);
}

namespace {

// The fork's own registry change: a new thread continuing a superseded session.
Result<ForkResult> mint_thread_slug(ThreadRegistry& reg, const std::string& harness,
                                    const std::string& session_id) {
  auto found = find_thread_for_backend_session(reg, harness, session_id);
  if (!found) return rt_error("thread_not_found", "session " + session_id + " has no thread");
  const ThreadRecord& old = found->record;
  if (found->lease_active)
    return rt_error("lease_active",
                    "this session holds @" + old.slug + "; fork only a superseded session");
  std::string key = found->backend_key;
  std::string new_key = registry_session_entry(reg, key) ? random_hex_id() : key;

  // Try "<stem>-N" from the old slug, then fall back to a fresh derivation.
  std::string stem = old.slug;
  {
    auto dash = stem.rfind('-');
    std::size_t parts = static_cast<std::size_t>(std::count(stem.begin(), stem.end(), '-')) + 1;
    if (parts > 2 && dash != std::string::npos) {
      std::string last = stem.substr(dash + 1);
      bool digits = !last.empty();
      for (char c : last)
        if (c < '0' || c > '9') digits = false;
      if (digits) stem = stem.substr(0, dash);
    }
  }
  auto taken = collect_taken_slugs(reg, new_key);
  std::string slug;
  for (int i = 2; i <= 64 && slug.empty(); ++i) {
    std::string cand = stem + "-" + std::to_string(i);
    if (slug_fits_role(cand, old.role) && !taken.count(cand)) slug = cand;
  }
  if (slug.empty()) {
    auto picked = pick_free_slug(reg, new_key, old.role);
    if (!picked) return picked.error();
    slug = *picked;
  }
  OptText title = old.name ? OptText(*old.name + " (fork)") : std::nullopt;
  if (auto s = register_thread_session(reg, new_key, slug, old.role, title, old.cwd); !s)
    return s.error();
  put(registry_object_entry(reg, "sessions")[new_key].as_object(), "slug_note",
      json::value("forked from @" + old.slug));
  ThreadRecord rec = *lookup_registry_thread(reg, new_key);
  rec.lease_epoch = 1;
  rec.lease = ThreadLease{harness, key, std::nullopt, rt_now_timestamp()};
  rec.previous.reset();
  rec.forked_from = old.thread_id;
  write_thread_entry(reg, rec);
  bind_backend_session(reg, key, new_key, harness);
  if (auto s = save_thread_registry(reg); !s) return s.error();
  return ForkResult{make_binding(*lookup_registry_thread(reg, new_key), key, harness),
                    old.thread_id};
}

// Copies the source ledger to the new thread with its header re-pointed.
Status copy_forked_ledger(const std::string& source_id, const std::string& new_id) {
  auto source_path = work_ledger_path(source_id);
  auto target_path = work_ledger_path(new_id);
  if (!source_path) return source_path.error();
  if (!target_path) return target_path.error();
  auto text = read_text_file(*source_path);
  if (!text || text->empty()) return {};
  std::vector<std::string> lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (lines.empty()) return {};
  auto header = parse_json_text(lines.front());
  if (!header) return header.error();
  if (header->is_null()) *header = json::object();
  if (!header->is_object()) return rt_error("json", "ledger header is not a JSON object");
  put(header->as_object(), "id", json::value(new_id));
  put(header->as_object(), "forkedFrom", json::value(source_id));
  std::string out = compact(*header) + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!is_blank(lines[i])) out += lines[i] + "\n";
  if (auto s = ensure_private_dir(work_dir()); !s) return s;
  struct stat st {};
  if (::stat(target_path->c_str(), &st) == 0)
    return rt_error("ledger_exists", "ledger for " + new_id + " already exists");
  return write_file_atomic(*target_path, out);
}

}  // namespace

Result<ForkResult> fork_thread(const std::string& harness, const std::string& session_id) {
  auto forked = locked_registry(
      [&](ThreadRegistry& reg) { return mint_thread_slug(reg, harness, session_id); });
  if (!forked) return forked.error();
  if (auto s = copy_forked_ledger(forked->forked_from, forked->binding.record.thread_id); !s)
    return s.error();
  return forked;
}

Result<std::size_t> prune_scratch_sessions() {
  return locked_registry([&](ThreadRegistry& reg) -> Result<std::size_t> {
    auto keys = scratch_session_keys(reg);
    for (const auto& key : keys) {
      // stable_erase: the registry keeps the order of the members it does not touch.
      registry_object_entry(reg, "sessions").stable_erase(key);
      registry_object_entry(reg, "threads").stable_erase(key);
      json::object& backends = registry_object_entry(reg, "backends");
      std::vector<std::string> drop;
      for (const auto& kv : backends)
        if (kv.key() == key || text_or(member(kv.value(), "thread_id")) == key)
          drop.emplace_back(kv.key());
      for (const auto& d : drop) backends.stable_erase(d);
    }
    if (!keys.empty())
      if (auto s = save_thread_registry(reg); !s) return s.error();
    return keys.size();
  });
}

}  // namespace velinto_rt
