#include "engine/store/skill_policy.hpp"

#include "base/digest.hpp"

#include <boost/json.hpp>

namespace brisel::store {

PolicyView PolicyView::from_declaration(const std::optional<std::vector<std::string>>& allowed_tools) {
  PolicyView p;
  p.presence = allowed_tools ? "declared" : "absent";
  if (allowed_tools) p.entries = *allowed_tools;
  std::string text = p.presence + "|";
  for (size_t i = 0; i < p.entries.size(); ++i) text += (i ? "," : "") + p.entries[i];
  base::digest::Blake3 h;
  h.update(std::string_view("brisel.skill.policy.v1\0", 23));
  h.update(text);
  p.digest = "blake3:" + base::digest::to_hex(h.finish());
  return p;
}

std::string PolicyView::to_json() const {
  boost::json::object o;
  o["presence"] = presence;
  boost::json::array a;
  for (const auto& e : entries) a.emplace_back(e);
  o["entries"] = std::move(a);
  o["digest"] = digest;
  return boost::json::serialize(o);
}

std::variant<PolicyView, SkillError> PolicyView::from_json(const std::optional<std::string>& text) {
  if (!text) return absent();
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return SkillError::make(SkillErrorCode::DB_ERROR, "stored policy unparsable: " + ec.message());
  PolicyView p;
  p.presence = "absent";
  if (!v.is_object()) return p;
  const auto& o = v.as_object();
  if (auto* x = o.if_contains("presence"); x && x->is_string()) p.presence = std::string(x->as_string());
  if (auto* x = o.if_contains("entries"); x && x->is_array())
    for (const auto& e : x->as_array())
      if (e.is_string()) p.entries.emplace_back(e.as_string());
  if (auto* x = o.if_contains("digest"); x && x->is_string()) p.digest = std::string(x->as_string());
  return p;
}

}  // namespace brisel::store
