// The `catalog` read: the skills a caller can read, one page at a time, with the cursor
// that ties the next page to the same request, caller and catalog generation. Also the
// two scope lists reads start from (every readable scope; the local-only ones).
//
//   TRY_ASSIGN(page, api::run_skill_catalog(db, context, request, false));
//   page["next_cursor"];   // null on the last page
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/api/context_handles.hpp"
#include "engine/skills/skill_scope.hpp"

#include <string_view>
#include <vector>

namespace brisel::skills::api {

// The domain digest under "brisel.skill.cursor.v1" of the request (without request_id,
// context_handle and cursor), the caller, the verb and the catalog generation.
SkillResult<std::string> skill_cursor_fingerprint(base::sqlite::Database& db, const ContextHandle& caller,
                                                  std::string_view verb, const records::Value& request);
SkillResult<std::string> encode_skill_cursor(base::sqlite::Database& db, const ContextHandle& caller,
                                             std::string_view verb, const records::Value& request, uint64_t offset);
// 0 without a string "cursor"; CURSOR_STALE when it is malformed or no longer matches.
SkillResult<uint64_t> decode_skill_cursor(base::sqlite::Database& db, const ContextHandle& caller,
                                          std::string_view verb, const records::Value& request);

// Personal, then the context's project when readable, then granted team scopes.
SkillResult<std::vector<records::SkillScope>> readable_skill_scopes(base::sqlite::Database& db,
                                                                    const ContextHandle& caller);
// Personal, then the context's project when this user owns it; no team scope.
SkillResult<std::vector<records::SkillScope>> local_skill_scopes(base::sqlite::Database& db,
                                                                 const ContextHandle& caller);

// {"catalog_generation","items","next_cursor","total"}. Only the page's projections are
// built; the page is the one a listing of every projection would cut.
SkillResult<records::Value> run_skill_catalog(base::sqlite::Database& db, const ContextHandle& caller,
                                              const records::Value& request, bool local_only);

}  // namespace brisel::skills::api
