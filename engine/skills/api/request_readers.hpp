// Readers of the pieces of a write request out of a request document that already passed
// the schema: required texts, the idempotency key and change reason, the package a
// mutation addresses, and the expected heads. They demand members the schema left
// optional; every refusal is INVALID_ARGUMENT unless a nested parser's error passes on.
//
//   TRY_ASSIGN(target, api::read_mutation_selector(request));   // a package root URI
//   TRY_ASSIGN(heads, api::parse_expected_heads(request));
#pragma once

#include "engine/records/value.hpp"
#include "engine/skills/skill_uri.hpp"

#include <string>
#include <utility>
#include <vector>

namespace brisel::skills::api {

// The member as text; absent or not a string: "{name} is required".
SkillResult<std::string> json_object_get_string(const records::Value& object, std::string_view name);

// (idempotency key, change reason); the reason may be empty.
SkillResult<std::pair<std::string, std::string>> request_idempotency_key(const records::Value& request);

// The package root URI of `selector.uri`; a selector revision or a revision URI is refused.
SkillResult<SkillUri> read_mutation_selector(const records::Value& request);

// The expected heads in request order (an empty array gives an empty list).
SkillResult<std::vector<Digest>> parse_expected_heads(const records::Value& request);

}  // namespace brisel::skills::api
