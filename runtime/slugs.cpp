#include "runtime/slugs.hpp"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/digest.hpp"
#include "runtime/paths.hpp"
#include "runtime/slug_words.hpp"
#include "runtime/util.hpp"

namespace velinto_rt {

namespace {

struct IdentityWords {
  std::vector<std::string> adjectives, nouns, places;
};

std::vector<std::string> words_of(const json::value& doc, std::string_view key) {
  std::vector<std::string> out;
  if (auto list = string_list(member(doc, key)))
    for (const auto& w : *list) out.emplace_back(w.get_string());
  return out;
}

// Loaded once per process. An override file that cannot be read falls back to the
// built-in lists; one that is not JSON gives empty lists (no slug can be derived).
const IdentityWords& load_identity_words() {
  static IdentityWords words;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("PI_IDENTITY_WORDS");
    if (path && *path) {
      if (auto text = read_text_file(path)) {
        if (auto doc = parse_json_text(*text)) {
          words.adjectives = words_of(*doc, "adjectives");
          words.nouns = words_of(*doc, "nouns");
          words.places = words_of(*doc, "places");
        }
        return;
      }
    }
    words.adjectives = builtin_adjectives();
    words.nouns = builtin_nouns();
    words.places = builtin_places();
  });
  return words;
}

std::string lower_trim(std::string_view s) {
  return unicode_lower(trim(s));
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

}  // namespace

bool is_valid_slug(std::string_view slug) {
  int parts = 1;
  std::size_t part_len = 0;
  for (char c : slug) {
    if (c == '-') {
      if (part_len == 0) return false;
      ++parts;
      part_len = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      ++part_len;
    } else {
      return false;
    }
  }
  return part_len > 0 && parts >= 2 && parts <= 4;
}

bool is_supervisor_role(const std::optional<std::string>& role) {
  return role && lower_trim(*role).rfind("sup", 0) == 0;
}

bool slug_fits_role(std::string_view slug, const std::optional<std::string>& role) {
  if (!is_valid_slug(slug)) return false;
  if (is_supervisor_role(role)) return slug.rfind("sup-", 0) == 0 && slug.size() > 4;
  return true;
}

std::vector<std::string> derive_slug_candidates(std::string_view key,
                                                const std::optional<std::string>& role) {
  const IdentityWords& w = load_identity_words();
  std::vector<std::string> out;
  if (w.adjectives.empty() || w.nouns.empty() || w.places.empty()) return out;
  std::string input = "pi-identity/slug/v1";
  input.push_back('\0');
  input += unicode_lower(key);
  const auto digest = base::digest::sha256_bytes(input);
  const unsigned char* d = digest.data();
  const std::string& a = w.adjectives[be32(d) % w.adjectives.size()];
  const std::string& n = w.nouns[be32(d + 4) % w.nouns.size()];
  const std::string& p = w.places[be32(d + 8) % w.places.size()];
  std::string base = a + "-" + n;
  std::string longer = base + "-" + p;
  if (is_supervisor_role(role)) {
    out.push_back("sup-" + base);
    for (int i = 2; i <= 64; ++i) out.push_back("sup-" + base + "-" + std::to_string(i));
    out.push_back("sup-" + longer);
  } else {
    out.push_back(base);
    out.push_back(longer);
    for (int i = 2; i <= 63; ++i) out.push_back(longer + "-" + std::to_string(i));
  }
  return out;
}

std::set<std::string> collect_taken_slugs(const ThreadRegistry& reg, std::string_view key) {
  std::set<std::string> taken;
  auto s = reg.root.find("sessions");
  if (s == reg.root.end() || !s->value().is_object()) return taken;
  for (const auto& kv : s->value().get_object()) {
    if (kv.key() == key) continue;
    if (auto slug = as_string(member(kv.value(), "slug"))) taken.insert(*slug);
  }
  return taken;
}

Result<std::string> pick_free_slug(const ThreadRegistry& reg, std::string_view key,
                                   const std::optional<std::string>& role) {
  auto taken = collect_taken_slugs(reg, key);
  for (const auto& c : derive_slug_candidates(key, role))
    if (is_valid_slug(c) && !taken.count(c)) return c;
  return rt_error("slug_exhausted", "no free short id for " + std::string(key));
}

Status register_thread_session(ThreadRegistry& reg, std::string_view key, std::string_view slug,
                               const std::optional<std::string>& role,
                               const std::optional<std::string>& name, std::string_view cwd) {
  if (!is_valid_thread_key(key))
    return rt_error("invalid_key", "invalid session key " + std::string(key));
  if (!slug_fits_role(slug, role) || collect_taken_slugs(reg, key).count(std::string(slug)))
    return rt_error("slug_unavailable",
                    "short id " + std::string(slug) + " is not free or not valid");
  std::string now = rt_now_timestamp();
  json::object entry;
  entry["slug"] = slug;
  entry["slug_source"] = "derived";
  entry["slug_note"] = nullptr;
  entry["role"] = role ? json::value(*role) : json::value(nullptr);
  entry["name"] = name ? json::value(*name) : json::value(nullptr);
  entry["cwd"] = cwd;
  entry["created_at"] = now;
  entry["updated_at"] = now;
  entry["zuzi"] = nullptr;
  put(registry_object_entry(reg, "sessions"), key, std::move(entry));
  return {};
}

}  // namespace velinto_rt
