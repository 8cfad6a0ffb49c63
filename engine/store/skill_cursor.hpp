// The opaque cursor of paged skill listings and searches. A page that leaves items behind
// hands out `next_skill_cursor`; the next request sends it back as its "cursor" member,
// and `skill_cursor_offset` says where that page starts. The fingerprint binds a cursor to
// the query, context and catalog generation that made it; the caller computes it.
//
//   auto start = skill_cursor_offset(request, fingerprint);   // 0 without a cursor
//   if (more) reply.set("next_cursor", next_skill_cursor(fingerprint, start + page.size()));
#pragma once

#include "engine/records/value.hpp"
#include "engine/store/skill_catalog.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::store {

// base64url (no padding) of the compact JSON {"fingerprint":...,"offset":...}.
std::string next_skill_cursor(std::string_view fingerprint, uint64_t offset);

// Where the requested page starts. No "cursor" member, or one that is not a string: 0.
// Errors, both CURSOR_STALE: "cursor is malformed" (not base64url, or not a cursor record
// as JSON); "cursor no longer matches query, context or catalog generation" (its
// fingerprint differs byte for byte from `fingerprint`).
SkillResult<uint64_t> skill_cursor_offset(const records::Value& request, std::string_view fingerprint);

}  // namespace brisel::store
