// The data steps of the skill schema upgrades: indexing the SKILL.md of every stored
// content revision (version 8), restoring the session binding of older loads from the
// stored context handles (version 10), and the binding digests those loads carry.
// Each runs inside the caller's transaction and returns nothing or the first error.
#pragma once

#include "base/sqlite.hpp"
#include "engine/store/skill_catalog.hpp"
#include "engine/store/skill_error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace brisel::store {

// A metadata row and a search row for every content revision, read through the
// installed SKILL.md reader (skill_md_reader.hpp) from its blob under
// <root>/skills/blobs, after the blob's digest is checked. `database_file` is the main
// database's file ("" for an in-memory database, which cannot hold revisions).
std::optional<SkillError> index_stored_revisions(base::sqlite::Database& db, const std::string& database_file);

// Why a blob file's bytes could not be returned: absent, unreadable (the errno in
// `error`, also set when absent), or holding bytes that do not hash to its digest.
struct BlobReadFailure {
  enum class Kind { missing, unreadable, altered } kind;
  std::error_code error;
};
// The bytes of the file at `file` when they hash to `digest`; each caller words the failure.
std::variant<std::string, BlobReadFailure> read_blob_file_verified(const std::filesystem::path& file,
                                                                   std::string_view digest);

// The bytes of a stored blob after checking that they hash to `digest`
// ("blake3:<64 lowercase hex>"): DIGEST_MISMATCH for a malformed digest, BLOBS_PENDING
// when absent, MATERIALIZATION_TAMPERED when altered, IO_ERROR otherwise.
SkillResult<std::string> read_skill_blob_verified(const std::filesystem::path& blob_dir, std::string_view digest);

// The identity fields of an issued context handle.
struct ContextHandle {
  std::string context_id, user_id, device_id;
  std::optional<std::string> project_id;
};
// Reads the stored JSON of a context handle: INVALID_ARGUMENT "invalid JSON: ..." for
// text that is not JSON, "<member> is required" for a missing member, and the
// identifier checks' errors.
SkillResult<ContextHandle> context_handle_from_json(std::string_view json);

// "blake3:<hex>" over "brisel.skill.caller.v1", a zero byte and
// "context=..|user=..|device=..|project=..|session=..".
std::string caller_binding(const ContextHandle& handle, std::string_view session_handle);
// The same without the context id: one value per session, whatever context opened it.
std::string session_binding(const ContextHandle& handle, std::string_view session_handle);

// Fills skill_loads.session_binding where it is empty, from the context handle whose
// caller binding matches the row (a later matching handle wins).
std::optional<SkillError> backfill_session_bindings(base::sqlite::Database& db);

}  // namespace brisel::store
