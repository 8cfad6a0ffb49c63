// The closed schema of every typed skills request: which members a verb admits, their
// JSON types and ranges, and the few rules between members. The check touches no store
// and no file; the first violation is the answer, so a document with several faults
// always gets the same message.
//
//   auto request = records::parse_value(text);
//   if (auto refused = api::validate_skill_request("get", *request)) return *refused;
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/skill_error.hpp"

#include <optional>
#include <string_view>

namespace brisel::skills::api {

using SkillCheck = std::optional<store::SkillError>;

// Nothing when `request` is a valid `verb` request; else the first violation
// (INVALID_ARGUMENT, or the unchanged error of a nested scope, URI, digest or path parser).
SkillCheck validate_skill_request(std::string_view verb, const records::Value& request);

// The nested checks, applied wherever their object appears.
SkillCheck check_scope_object(const records::Value& value);
SkillCheck check_selector_object(const records::Value& value);
SkillCheck check_source_object(const records::Value& value);
SkillCheck check_patch_operations(const records::Value& request);

// True for every verb the schema knows (23 of them).
bool is_skills_verb(std::string_view verb);

}  // namespace brisel::skills::api
