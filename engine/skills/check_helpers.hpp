// Small helpers of the skill checks around admission: error records, JSON text read as
// a value, EC public keys, and whether a verified grant covers one action on one scope.
//
//   TRY_ASSIGN(value, parse_json(text));   // returns the SkillError from the caller
#pragma once

#include "engine/records/value.hpp"
#include "engine/skills/shared_authority.hpp"
#include "engine/store/device_key.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisel::skills {

SkillError skill_error(SkillErrorCode code, std::string message);
SkillError authorization_required(std::string message);
SkillError database_error(std::string_view sqlite_message);  // "database error: {error}"

// "invalid JSON: {error}" (INVALID_ARGUMENT) when the text does not parse.
SkillResult<records::Value> parse_json(std::string_view text);

// An EC public key: an object with string "kty" "EC", "crv" "P-256" or "P-384", "x" and
// "y"; nothing for anything else (the coordinates are not decoded).
std::optional<store::DeviceJwk> read_ec_jwk(const records::Value& key);

// The grant names exactly this scope and lists the action.
bool grant_covers(const SkillGrantClaims& grant, std::string_view kind, std::string_view id, std::string_view action);

}  // namespace brisel::skills

// Binds `var` to the value of a SkillResult, or returns its error from the caller.
#define TRY_ASSIGN(var, expr)                                   \
  auto var##_r = (expr);                                        \
  if (auto* e_ = std::get_if<SkillError>(&var##_r)) return *e_; \
  auto var = std::move(std::get<0>(var##_r))
