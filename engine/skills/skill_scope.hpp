// Skill scopes as they travel in JSON ({"kind":"team","team_id":"core"}) and in the
// "kind:id" text that keys shared grants and names scopes inside grant tokens.
//
//   auto scope = parse_skill_scope("team:core");   // team scope "core"
//   scope_text(std::get<records::SkillScope>(scope)) == "team:core"
#pragma once

#include "engine/records/skill_records.hpp"
#include "engine/store/skill_catalog.hpp"

#include <string>
#include <string_view>

namespace brisel::skills {

using store::SkillError;
using store::SkillErrorCode;
using store::SkillResult;

// The scope object's kind and its one identifier member; every refusal is
// INVALID_ARGUMENT: "scope must be an object with kind", "scope.kind must be a string",
// "unknown scope kind '<kind>'", "scope.<member> must be a string", "invalid user
// identifier", "invalid team identifier", "invalid project identifier".
SkillResult<records::SkillScope> skill_scope_from_json(const records::Value& value);

// "kind:id", split at the first ':'. No ':' gives AUTHORIZATION_REQUIRED "scope must be
// kind:id"; the rest is decoded as skill_scope_from_json decodes the object.
SkillResult<records::SkillScope> parse_skill_scope(std::string_view text);

std::string_view scope_kind_name(const records::SkillScope& scope);  // "personal", "team", "project"
const std::string& scope_id(const records::SkillScope& scope);
std::string scope_text(const records::SkillScope& scope);  // "kind:id"

}  // namespace brisel::skills
