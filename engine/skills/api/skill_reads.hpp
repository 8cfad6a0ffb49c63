// The read verbs of the skills request layer: `get` (a skill's definition, metadata
// summary or manifest) and `file` (a window of at most 1 MiB of one package file), and the
// router of the five read verbs. Reads check the caller's right to read the scope first;
// a definition read leaves a read receipt, nothing else writes.
//
//   TRY_ASSIGN(result, api::run_skill_read_verb(db, blobs, context, "get", request));
#pragma once

#include "base/sqlite.hpp"
#include "engine/records/value.hpp"
#include "engine/skills/api/context_handles.hpp"
#include "engine/skills/blob_store.hpp"

#include <string_view>

namespace brisel::skills::api {

SkillResult<records::Value> run_skill_read_verb(base::sqlite::Database& db, const SkillBlobStore& blobs,
                                                const ContextHandle& caller, std::string_view verb,
                                                const records::Value& request);

// {"files":[{path,digest,bytes,executable,media_type}...] by path,"schema_version":1,"total_bytes"}.
SkillResult<records::Value> build_manifest_document(base::sqlite::Database& db, std::string_view manifest_digest);

}  // namespace brisel::skills::api
