#include "runtime/registry.hpp"

#include <sys/stat.h>

#include <cctype>

#include "runtime/paths.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

json::object fresh_document() {
  json::object root;
  root["version"] = 1;
  root["updated_at"] = nullptr;
  root["sessions"] = json::object();
  return root;
}

}  // namespace

Result<ThreadRegistry> load_thread_registry(const std::filesystem::path& path) {
  auto read = read_json_value_file(path);
  if (!read) return read.error();
  if (!*read) return ThreadRegistry{path, fresh_document()};
  json::value* parsed = &**read;
  const auto* root = parsed->if_object();
  const json::value* version = root ? member(*parsed, "version") : nullptr;
  bool version_ok = version && as_i64(version) == 1;
  const json::value* sessions = member(*parsed, "sessions");
  if (!root || !version_ok || !sessions || !sessions->is_object())
    return rt_error("registry_invalid", path.string() + " is not a version 1 registry");
  return ThreadRegistry{path, std::move(parsed->as_object())};
}

Result<ThreadRegistry> load_thread_registry_default() {
  return load_thread_registry(resolve_pi_session_registry_path());
}

Status save_thread_registry(ThreadRegistry& reg) {
  put(reg.root, "updated_at", json::value(rt_now_timestamp()));
  return write_file_atomic(reg.path, pretty(reg.root) + "\n");
}

const json::object* registry_session_entry(const ThreadRegistry& reg, std::string_view key) {
  auto it = reg.root.find("sessions");
  if (it == reg.root.end() || !it->value().is_object()) return nullptr;
  const auto& sessions = it->value().get_object();
  auto e = sessions.find(key);
  if (e == sessions.end() || !e->value().is_object()) return nullptr;
  return &e->value().get_object();
}

json::object& registry_object_entry(ThreadRegistry& reg, std::string_view root_key) {
  auto it = reg.root.find(root_key);
  if (it == reg.root.end()) {
    reg.root.emplace(root_key, json::object());
    it = reg.root.find(root_key);
  } else if (!it->value().is_object()) {
    it->value() = json::object();
  }
  return it->value().get_object();
}

std::optional<std::string> resolve_registry_key(const ThreadRegistry& reg, std::string_view key) {
  auto b = reg.root.find("backends");
  if (b != reg.root.end() && b->value().is_object()) {
    const auto& backends = b->value().get_object();
    auto e = backends.find(key);
    if (e != backends.end()) {
      if (auto tid = as_string(member(e->value(), "thread_id"));
          tid && registry_session_entry(reg, *tid))
        return tid;
    }
  }
  if (registry_session_entry(reg, key)) return std::string(key);
  return std::nullopt;
}

std::optional<ThreadLease> parse_thread_lease(const json::value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto harness = as_string(member(*v, "harness"));
  auto session = as_string(member(*v, "session_id"));
  if (!harness || !session) return std::nullopt;
  return ThreadLease{*harness, *session, as_string(member(*v, "surface_id")),
                     as_string(member(*v, "acquired_at"))};
}

json::object thread_lease_to_json(const ThreadLease& lease) {
  json::object o;
  o["harness"] = lease.harness;
  o["session_id"] = lease.session_id;
  o["surface_id"] = lease.surface_id ? json::value(*lease.surface_id) : json::value(nullptr);
  o["acquired_at"] = lease.acquired_at ? json::value(*lease.acquired_at) : json::value(nullptr);
  return o;
}

std::optional<ThreadRecord> lookup_registry_thread(const ThreadRegistry& reg,
                                                   std::string_view thread_id) {
  const json::object* entry = registry_session_entry(reg, thread_id);
  if (!entry) return std::nullopt;
  json::value entry_value(*entry);
  const json::value* thread = nullptr;
  auto t = reg.root.find("threads");
  if (t != reg.root.end() && t->value().is_object()) {
    auto e = t->value().get_object().find(thread_id);
    if (e != t->value().get_object().end() && e->value().is_object()) thread = &e->value();
  }
  ThreadRecord r;
  r.thread_id = std::string(thread_id);
  r.slug = text_or(member(entry_value, "slug"));
  r.cwd = text_or(member(entry_value, "cwd"));
  if (auto name = as_string(member(entry_value, "name"))) {
    bool placeholder = name->size() >= 5 && name->rfind("AGY (", 0) == 0 && name->back() == ')';
    if (!is_blank(*name) && !placeholder) r.name = name;
  }
  r.role = as_string(member(entry_value, "role"));
  if (auto lease = parse_thread_lease(member(thread, "lease"))) {
    r.lease = *lease;
  } else {
    r.lease.harness = thread_id.rfind("agy-", 0) == 0 ? "agy" : "unknown";
    r.lease.session_id = std::string(thread_id);
    r.lease.acquired_at = as_string(member(entry_value, "created_at"));
  }
  r.previous = parse_thread_lease(member(thread, "previous"));
  r.forked_from = as_string(member(thread, "forked_from"));
  r.lease_epoch = as_i64(member(thread, "lease_epoch")).value_or(0);
  return r;
}

Result<std::optional<ThreadRecord>> registry_resolve_thread(const ThreadRegistry& reg,
                                                            std::string_view reference) {
  std::string_view ref = reference;
  while (!ref.empty() && ref.front() == '@') ref.remove_prefix(1);
  if (auto key = resolve_registry_key(reg, ref)) return lookup_registry_thread(reg, *key);
  std::string wanted = unicode_lower(ref);
  std::vector<std::string> matches;
  auto s = reg.root.find("sessions");
  if (s != reg.root.end() && s->value().is_object()) {
    for (const auto& kv : s->value().get_object()) {
      auto slug = as_string(member(kv.value(), "slug"));
      if (slug && *slug == wanted) matches.emplace_back(kv.key());
    }
  }
  if (matches.empty()) return std::optional<ThreadRecord>{};
  if (matches.size() > 1)
    return rt_error("slug_ambiguous", "slug '" + wanted + "' has " +
                                          std::to_string(matches.size()) + " owners");
  return lookup_registry_thread(reg, matches.front());
}

std::string normalize_harness_session_id(std::string_view harness, std::string_view session_id) {
  if (harness == "agy" && session_id.rfind("agy-", 0) != 0)
    return "agy-" + std::string(session_id);
  return std::string(session_id);
}

BackendBinding make_binding(const ThreadRecord& record, std::string backend_key,
                            std::string harness) {
  BackendBinding b;
  b.lease_active = record.lease.session_id == backend_key;
  b.backend_key = std::move(backend_key);
  b.harness = std::move(harness);
  b.record = record;
  return b;
}

std::optional<BackendBinding> find_thread_for_backend_session(const ThreadRegistry& reg,
                                                              std::string_view harness,
                                                              std::string_view session_id) {
  std::string key = normalize_harness_session_id(harness, session_id);
  auto tid = resolve_registry_key(reg, key);
  if (!tid) return std::nullopt;
  auto rec = lookup_registry_thread(reg, *tid);
  if (!rec) return std::nullopt;
  return make_binding(*rec, key, std::string(harness));
}

void bind_backend_session(ThreadRegistry& reg, std::string_view backend_key,
                          std::string_view thread_id, std::string_view harness) {
  json::object& backends = registry_object_entry(reg, "backends");
  if (backend_key == thread_id) {
    backends.stable_erase(backend_key);  // the other members keep their order
    return;
  }
  json::object binding;
  binding["thread_id"] = thread_id;
  binding["harness"] = harness;
  binding["bound_at"] = rt_now_timestamp();
  put(backends, backend_key, std::move(binding));
}

void write_thread_entry(ThreadRegistry& reg, const ThreadRecord& record) {
  json::object entry;
  entry["lease_epoch"] = record.lease_epoch;
  entry["lease"] = thread_lease_to_json(record.lease);
  entry["previous"] =
      record.previous ? json::value(thread_lease_to_json(*record.previous)) : json::value(nullptr);
  entry["forked_from"] =
      record.forked_from ? json::value(*record.forked_from) : json::value(nullptr);
  entry["updated_at"] = rt_now_timestamp();
  put(registry_object_entry(reg, "threads"), record.thread_id, std::move(entry));
}

bool is_turn_scratch_dir(const std::filesystem::path& p) {
  std::string last = p.filename().string();
  if (last.empty()) last = p.parent_path().filename().string();
  bool harness_turn = false;
  for (const char* h : {"agy", "claude", "codex", "cursor"}) {
    std::string prefix = std::string(h) + "-turn-";
    if (last.rfind(prefix, 0) == 0) harness_turn = true;
  }
  if (!harness_turn) return false;
  std::filesystem::path parent = p.parent_path();
  std::string pname = parent.filename().string();
  if (pname == "T" || pname == "tmp") return true;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return !ec && parent.lexically_normal() == tmp.lexically_normal();
}

bool is_bridge_workspace_dir(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto ends_with = [](const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // ".../cursor/<32 hex>" or ".../agy/<32 hex>" drop those two components first.
  auto slash = p.rfind('/');
  if (slash != std::string::npos) {
    std::string last = p.substr(slash + 1);
    bool hex32 = last.size() == 32;
    for (char c : last)
      if (!std::isxdigit(static_cast<unsigned char>(c))) hex32 = false;
    if (hex32) {
      std::string before = p.substr(0, slash);
      auto s2 = before.rfind('/');
      std::string comp = s2 == std::string::npos ? before : before.substr(s2 + 1);
      if ((comp == "cursor" || comp == "agy") && s2 != std::string::npos) p = before.substr(0, s2);
    }
  }
  return ends_with(p, "/kestrum-agy-bridge/workspace") ||
         (p.find("/Velinto/cli-bridges/") != std::string::npos && ends_with(p, "/workspace")) ||
         ends_with(p, "/tmp/velinto-cli-bridge/workspace");
}

std::vector<std::string> scratch_session_keys(const ThreadRegistry& reg) {
  std::vector<std::string> out;
  auto s = reg.root.find("sessions");
  if (s == reg.root.end() || !s->value().is_object()) return out;
  for (const auto& kv : s->value().get_object()) {
    auto cwd = as_string(member(kv.value(), "cwd"));
    if (!cwd) continue;
    struct stat st {};
    bool gone = ::stat(cwd->c_str(), &st) != 0;
    if ((is_turn_scratch_dir(*cwd) && gone) || is_bridge_workspace_dir(*cwd))
      out.emplace_back(kv.key());
  }
  return out;
}

json::object thread_record_to_json(const BackendBinding& b) {
  const ThreadRecord& r = b.record;
  json::object o;
  o["thread_id"] = r.thread_id;
  o["slug"] = r.slug;
  o["title"] = r.name ? json::value(*r.name) : json::value(nullptr);
  o["role"] = r.role ? json::value(*r.role) : json::value(nullptr);
  o["cwd"] = r.cwd;
  o["lease_epoch"] = r.lease_epoch;
  o["lease"] = thread_lease_to_json(r.lease);
  o["previous"] = r.previous ? json::value(thread_lease_to_json(*r.previous)) : json::value(nullptr);
  o["forked_from"] = r.forked_from ? json::value(*r.forked_from) : json::value(nullptr);
  json::object backend;
  backend["harness"] = b.harness;
  backend["key"] = b.backend_key;
  o["backend"] = std::move(backend);
  o["active"] = b.lease_active;
  return o;
}

}  // namespace velinto_rt
