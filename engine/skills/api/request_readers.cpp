#include "engine/skills/api/request_readers.hpp"

namespace brisel::skills::api {

namespace {
SkillError invalid(std::string message) { return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, std::move(message)); }
}  // namespace

SkillResult<std::string> json_object_get_string(const records::Value& object, std::string_view name) {
  const records::Value* v = object.is_object() ? object.find(name) : nullptr;
  if (!v || !v->is_string()) return invalid(std::string(name) + " is required");
  return v->as_string();
}

SkillResult<std::pair<std::string, std::string>> request_idempotency_key(const records::Value& request) {
  const records::Value* key = request.find("idempotency_key");
  if (!key || !key->is_string()) return invalid("idempotency_key is required");
  const records::Value* reason = request.find("change_reason");
  if (!reason || !reason->is_string()) return invalid("change_reason is required");
  return std::pair{key->as_string(), reason->as_string()};
}

SkillResult<SkillUri> read_mutation_selector(const records::Value& request) {
  const records::Value* selector = request.find("selector");
  if (!selector) return invalid("selector is required");
  const records::Value* uri = selector->is_object() ? selector->find("uri") : nullptr;
  if (!uri || !uri->is_string()) return invalid("selector.uri is required");
  auto parsed = SkillUri::parse(uri->as_string());
  if (auto* e = std::get_if<SkillError>(&parsed)) return *e;
  if (selector->find("revision")) return invalid("mutations require expected_heads, not selector.revision");
  if (std::get<SkillUri>(parsed).revision)
    return invalid("mutation selectors address the package root; use expected_heads for revisions");
  return std::get<SkillUri>(std::move(parsed));
}

SkillResult<std::vector<Digest>> parse_expected_heads(const records::Value& request) {
  const records::Value* heads = request.find("expected_heads");
  if (!heads || !heads->is_array()) return invalid("expected_heads is required for replacements");
  std::vector<Digest> out;
  for (const auto& e : heads->as_array()) {
    if (!e.is_string()) return invalid("expected_heads entries must be digest strings");
    auto d = Digest::from_hex_prefixed(e.as_string());
    if (auto* err = std::get_if<SkillError>(&d)) return *err;
    out.push_back(std::get<Digest>(std::move(d)));
  }
  return out;
}

}  // namespace brisel::skills::api
