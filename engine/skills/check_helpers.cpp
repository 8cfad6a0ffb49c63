#include "engine/skills/check_helpers.hpp"

#include "engine/records/codec.hpp"

namespace brisel::skills {

SkillError skill_error(SkillErrorCode code, std::string message) { return SkillError::make(code, std::move(message)); }

SkillError authorization_required(std::string message) {
  return skill_error(SkillErrorCode::AUTHORIZATION_REQUIRED, std::move(message));
}

SkillError database_error(std::string_view sqlite_message) {
  return skill_error(SkillErrorCode::DB_ERROR, "database error: " + std::string(sqlite_message));
}

SkillResult<records::Value> parse_json(std::string_view text) {
  auto v = records::parse_value(text);
  if (!v) return skill_error(SkillErrorCode::INVALID_ARGUMENT, "invalid JSON: " + v.error().message);
  return std::move(*v);
}

std::optional<store::DeviceJwk> read_ec_jwk(const records::Value& key) {
  if (!key.is_object()) return std::nullopt;
  for (std::string_view m : {"kty", "crv", "x", "y"})
    if (!key[m].is_string()) return std::nullopt;
  store::DeviceJwk jwk{key["kty"].as_string(), key["crv"].as_string(), key["x"].as_string(), key["y"].as_string()};
  if (jwk.kty != "EC" || (jwk.crv != "P-256" && jwk.crv != "P-384")) return std::nullopt;
  return jwk;
}

bool grant_covers(const SkillGrantClaims& grant, std::string_view kind, std::string_view id, std::string_view action) {
  return grant.scope_kind == kind && grant.scope_id == id && grant.allows(action);
}

}  // namespace brisel::skills
