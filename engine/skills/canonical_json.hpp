// The canonical byte form of skill documents and the tagged BLAKE3 digests built on it.
// Every content-derived identifier of the skill library (requests, manifests, revisions,
// events, cursors, contexts) is "blake3:<hex>" over a domain tag, one zero byte and the
// canonical bytes, so two devices holding the same document derive the same identifier.
//
//   auto bytes = encode_canonical_skill_json(value);          // {"a":1,"b":[true]}
//   auto id = domain_digest_json(domain_tag::kCursor, value);  // "blake3:…"
//   auto policy = tagged_digest(domain_tag::kPolicy, "absent|");
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/skill_catalog.hpp"
#include "engine/store/skill_error.hpp"

#include <string>
#include <string_view>

namespace brisel::skills {

using store::SkillError;
using store::SkillErrorCode;
using store::SkillResult;

namespace domain_tag {
inline constexpr std::string_view kRequest = "brisel.skill.request.v1";
inline constexpr std::string_view kManifest = "brisel.skill.manifest.v1";
inline constexpr std::string_view kRevision = "brisel.skill.revision.v1";
inline constexpr std::string_view kPolicy = "brisel.skill.policy.v1";
inline constexpr std::string_view kNativeContext = "brisel.skill.native-context.v1";
inline constexpr std::string_view kPolicySet = "brisel.skill.policyset.v1";
inline constexpr std::string_view kEvent = "brisel.skill.event.v1";
inline constexpr std::string_view kCursor = "brisel.skill.cursor.v1";
inline constexpr std::string_view kCaller = "brisel.skill.caller.v1";
inline constexpr std::string_view kContextV2 = "brisel.skill.context.v2";
inline constexpr std::string_view kContextV1 = "brisel.skill.context.v1";
}  // namespace domain_tag

// Compact bytes: members ordered by their names as UTF-16 code units, strings escaped
// only where JSON must, integers in plain decimal. Errors (FORMAT_INVALID): any float,
// at any depth ("floats are not valid in canonical skill documents"); a string that is
// not UTF-8 ("canonical skill documents must be UTF-8").
SkillResult<std::string> encode_canonical_skill_json(const records::Value& value);

// "blake3:" + hex of BLAKE3(tag, 0x00, payload).
std::string tagged_digest(std::string_view tag, std::string_view payload);

// tagged_digest over the canonical bytes; an encoding error is returned unchanged.
SkillResult<std::string> domain_digest_json(std::string_view tag, const records::Value& value);

}  // namespace brisel::skills
