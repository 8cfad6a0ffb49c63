#include "engine/store/json_text.hpp"

#include "engine/store/store.hpp"

#include <boost/json.hpp>

namespace brisel::store {

namespace json = boost::json;

std::string_view trim_view(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

std::string json_string_array(const std::vector<std::string>& values) {
  json::array a;
  for (const auto& v : values) a.emplace_back(v);
  return json::serialize(a);
}

std::vector<std::string> parse_string_array(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return {};
    out.emplace_back(e.as_string());
  }
  return out;
}

std::string user_memory_payload(std::string_view user_id, std::string_view content,
                                const std::vector<std::string>& tags) {
  json::array t;
  for (const auto& v : tags) t.emplace_back(v);
  json::object o;  // keys in ascending order
  o["content"] = content;
  o["tags"] = std::move(t);
  o["user_id"] = user_id;
  return json::serialize(o);
}

base::Result<SharedPayload> parse_shared_payload(std::string_view payload) {
  boost::system::error_code ec;
  auto v = json::parse(payload, ec);
  if (ec) return serialization_error(ec.message());
  SharedPayload out;
  if (!v.is_object()) return out;
  const auto& o = v.as_object();
  auto* version = o.if_contains("replication_version");
  out.versioned = version && ((version->is_int64() && version->as_int64() == 1) ||
                              (version->is_uint64() && version->as_uint64() == 1));
  if (auto* e = o.if_contains("entity"); e && e->is_string()) out.entity = std::string(e->as_string());
  if (auto* c = o.if_contains("content"); c && c->is_string()) out.content = std::string(c->as_string());
  return out;
}

base::Result<std::optional<std::string>> payload_content(std::string_view payload) {
  boost::system::error_code ec;
  auto v = json::parse(payload, ec);
  if (ec) return serialization_error(ec.message());
  if (v.is_object())
    if (auto* c = v.as_object().if_contains("content"); c && c->is_string())
      return std::optional<std::string>(std::string(c->as_string()));
  return std::optional<std::string>();
}

base::Result<std::string> memory_page_json(const std::vector<ListedMemory>& page) {
  json::array memories;
  for (const auto& m : page) {
    boost::system::error_code ec;
    auto tags = json::parse(m.tags, ec);
    if (ec) return serialization_error(ec.message());
    json::object o;
    o["content"] = m.content;
    o["id"] = m.id;
    o["tags"] = std::move(tags);
    o["updated_at"] = m.updated_at;
    o["uri"] = m.uri;
    memories.emplace_back(std::move(o));
  }
  json::object out;
  out["memories"] = std::move(memories);
  out["next_id"] = page.empty() ? json::value(nullptr) : json::value(page.back().id);
  return json::serialize(out);
}

}  // namespace brisel::store
