#include "runtime/sessions.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "runtime/inbox.hpp"
#include "runtime/paths.hpp"
#include "runtime/registry.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

Result<json::array> list_registry_sessions(const std::optional<std::string>& query,
                                           bool online_only, std::size_t limit) {
  auto reg = load_thread_registry_default();
  if (!reg) return reg.error();
  std::optional<std::string> q = query ? std::optional<std::string>(lower(*query)) : std::nullopt;
  struct Row {
    json::object summary;
    std::string updated_at;
    bool online = false;
  };
  std::vector<Row> rows;
  auto s = reg->root.find("sessions");
  if (s != reg->root.end() && s->value().is_object()) {
    for (const auto& kv : s->value().get_object()) {
      auto slug = as_string(member(kv.value(), "slug"));
      if (!slug) continue;
      auto name = as_string(member(kv.value(), "name"));
      auto cwd = as_string(member(kv.value(), "cwd"));
      std::string key(kv.key());
      if (q) {
        std::string hay = lower(*slug + " " + name.value_or("") + " " + cwd.value_or("") + " " + key);
        if (hay.find(*q) == std::string::npos) continue;
      }
      json::object sum;
      sum["slug"] = *slug;
      sum["sessionId"] = key;
      sum["name"] = name ? json::value(*name) : json::value(nullptr);
      sum["cwd"] = cwd ? json::value(*cwd) : json::value(nullptr);
      auto rec = lookup_registry_thread(*reg, key);
      sum["harness"] = rec ? json::value(rec->lease.harness) : json::value(nullptr);
      rows.push_back({std::move(sum), text_or(member(kv.value(), "updated_at")), false});
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.updated_at > b.updated_at; });
  std::size_t keep = 8 * std::max<std::size_t>(limit, 1);
  if (rows.size() > keep) rows.resize(keep);
  for (auto& r : rows) {
    r.online = session_runtime_alive(std::string(r.summary["sessionId"].get_string()));
    r.summary["online"] = r.online;
  }
  if (online_only)
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const Row& r) { return !r.online; }),
               rows.end());
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.online != b.online) return a.online;
    return a.updated_at > b.updated_at;
  });
  if (rows.size() > limit) rows.resize(limit);
  json::array out;
  for (auto& r : rows) out.push_back(std::move(r.summary));
  return out;
}

std::filesystem::path peer_state_dir() { return runtime_state_dir() / "peer"; }
std::filesystem::path peer_names_path() { return peer_state_dir() / "names.json"; }
std::filesystem::path peer_device_path() { return peer_state_dir() / "device.json"; }
std::filesystem::path peer_thread_state_path(const std::string& thread_id) {
  return peer_state_dir() / (sha256_hex(thread_id).substr(0, 32) + ".json");
}

json::object load_peer_json_object(const std::filesystem::path& path) {
  auto v = read_json_value_file(path);
  if (v && *v && (*v)->is_object()) return (*v)->get_object();
  return {};
}

Status write_peer_json_private(const std::filesystem::path& path, const json::object& obj) {
  if (auto s = ensure_private_dir(path.parent_path()); !s) return s;
  auto tmp = path;
  tmp.replace_extension(std::to_string(::getpid()) + ".tmp");
  std::string text = compact(obj);
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return io_error(errno);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) return io_error(errno);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return io_error(errno);
  return {};
}

void store_peer_names(const json::value& answer) {
  json::object names;
  if (const auto* peers = member(answer, "peers"); peers && peers->is_array()) {
    for (const auto& p : peers->get_array()) {
      auto dev = as_string(member(p, "device_id"));
      if (!dev) continue;
      auto name = as_string(member(p, "user_name"));
      if (!name) name = as_string(member(p, "device_name"));
      if (!name) continue;
      put(names, *dev, json::value(*name));
    }
  }
  json::object doc;
  doc["at"] = now_unix_millis();
  doc["names"] = std::move(names);
  (void)write_peer_json_private(peer_names_path(), doc);
}

bool peer_device_unavailable() {
  auto doc = load_peer_json_object(peer_device_path());
  auto until = as_i64(member(doc, "unavailable_until"));
  return until && *until > now_unix_millis();
}

void record_peer_device_state(const Result<json::value>& outcome) {
  json::object doc = load_peer_json_object(peer_device_path());
  if (!outcome) {
    const auto& code = outcome.error().code;
    if (code != "brisel_missing" && code != "device_identity_required") return;
    put(doc, "unavailable_until", now_unix_millis() + 600000);
    put(doc, "reason", json::value(outcome.error().message));
    (void)write_peer_json_private(peer_device_path(), doc);
    return;
  }
  if (auto dev = as_string(member(*outcome, "device_id"))) {
    if (text_or(member(doc, "device_id")) == *dev && member(doc, "device_id")->is_string() &&
        !member(doc, "unavailable_until"))
      return;
    put(doc, "device_id", json::value(*dev));
    doc.erase("unavailable_until");
    doc.erase("reason");
  }
  (void)write_peer_json_private(peer_device_path(), doc);
}

bool thread_is_peer_addressable(std::string_view id, std::string_view slug) {
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128; };
  if (id.empty() || id.size() > 160 || !alnum(id.front())) return false;
  for (char c : id)
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  if (slug.empty() || slug.size() > 80) return false;
  for (char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace velinto_rt
