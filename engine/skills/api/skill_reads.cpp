#include "engine/skills/api/skill_reads.hpp"

#include "base/utf8.hpp"
#include "engine/records/member_forms.hpp"
#include "engine/skills/api/read_projection.hpp"
#include "engine/skills/api/skill_catalog_page.hpp"
#include "engine/skills/api/skill_status.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/package_path.hpp"
#include "engine/skills/scope_authorization.hpp"

namespace brisel::skills::api {

namespace {

using records::Value;
constexpr uint64_t kMaxWindow = 1048576;

SkillError db_error(std::string prefix, const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, prefix + e.message);
}
SkillError not_found(std::string message) {
  return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, std::move(message));
}

// "valid" when the caller may read the scope now. A stale shared grant would be checked
// against the cached grant here; this build has no such cache, so AUTH_STALE stands.
SkillResult<std::string> authorize_read(base::sqlite::Database& db, const ContextHandle& caller,
                                        const records::SkillScope& scope) {
  const LocalIdentity identity{caller.user_id, caller.device_id, ""};
  if (auto refused = authorize_skill_scope(identity, db, scope, "read")) return *refused;
  return std::string("valid");
}

struct ResolvedRead {
  store::PackageRow package;
  std::string revision;
  std::string manifest_digest;
};

SkillResult<ResolvedRead> resolve_read(base::sqlite::Database& db, const SkillUri& uri, bool check_kind) {
  store::SkillCatalog catalog(db);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(uri.scope), scope_id(uri.scope), uri.slug));
  if (!package) return not_found("skill package not found");
  std::optional<std::string> named;
  if (uri.revision) named = uri.revision->text();
  TRY_ASSIGN(revision, resolve_package_revision(db, package->package_id, named));
  if (check_kind) {
    auto st = db.prepare("SELECT kind FROM skill_revisions WHERE digest=?1");
    if (!st) return db_error("revision lookup failed: ", st.error());
    if (auto b = st->bind(1, revision); !b) return db_error("revision lookup failed: ", b.error());
    auto row = st->step();
    if (!row) return db_error("revision lookup failed: ", row.error());
    if (!*row) return SkillError::make(SkillErrorCode::DB_ERROR, "revision row missing");
    if (st->column_text(0) == "tombstone")
      return SkillError::make(SkillErrorCode::PACKAGE_DELETED, "revision is a tombstone");
  }
  TRY_ASSIGN(manifest, catalog.manifest_digest_of(revision));
  if (!manifest) return SkillError::make(SkillErrorCode::DB_ERROR, "content revision lacks a manifest");
  return ResolvedRead{*package, revision, *manifest};
}

SkillResult<Value> read_skill_get(base::sqlite::Database& db, const SkillBlobStore& blobs, const ContextHandle& caller,
                                  const Value& request, const SkillUri& uri, const std::string& authorization) {
  const Value& view_member = request["view"];
  const std::string view = view_member.is_string() ? view_member.as_string() : "definition";
  TRY_ASSIGN(read, resolve_read(db, uri, true));
  Value result = Value::object();
  if (view == "metadata") {
    TRY_ASSIGN(projection, build_metadata_projection(db, uri.scope, uri.slug, read.revision));
    if (!projection) return not_found("skill package not found");
    projection->set("revision", read.revision);
    projection->set("manifest_digest", read.manifest_digest);
    result.set("provenance_view", Value::object());
    result.set("summary", std::move(*projection));
    return result;
  }
  if (view == "overview")
    return SkillError::make(SkillErrorCode::INDEX_NOT_READY,
                            "overview is a derived view; no configured overview generator yet");
  if (view == "manifest") {
    TRY_ASSIGN(manifest, build_manifest_document(db, read.manifest_digest));
    result.set("manifest", std::move(manifest));
    result.set("revision", read.revision);
    return result;
  }
  if (view != "definition") return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "unknown view '" + view + "'");

  auto st = db.prepare("SELECT blob_digest FROM skill_files WHERE manifest_digest=?1 AND path=?2");
  if (!st) return db_error("file lookup failed: ", st.error());
  if (auto b = st->bind_all(read.manifest_digest, "SKILL.md"); !b) return db_error("file lookup failed: ", b.error());
  auto row = st->step();
  if (!row) return db_error("file lookup failed: ", row.error());
  if (!*row) return SkillError::make(SkillErrorCode::DB_ERROR, "manifest lacks SKILL.md");
  TRY_ASSIGN(blob, Digest::from_hex_prefixed(st->column_text(0)));
  TRY_ASSIGN(bytes, blobs.read(blob.text()));
  if (!base::utf8::is_valid(bytes)) return SkillError::make(SkillErrorCode::FORMAT_INVALID, "SKILL.md blob is not UTF-8");
  const std::string caller_uri = request["selector"]["uri"].as_string();
  TRY_ASSIGN(receipt, insert_skill_read_receipt(db, caller, read.package.package_id, caller_uri, read.revision));
  const std::string canonical = SkillUri::root(uri.scope, uri.slug);
  Value content = Value::object();
  content.set("digest", Digest::from_raw(bytes).text());
  content.set("kind", "definition");
  content.set("text", std::move(bytes));
  result.set("authorization_state", authorization);
  result.set("canonical_uri", canonical);
  result.set("content", std::move(content));
  result.set("manifest_digest", read.manifest_digest);
  result.set("read_receipt_id", receipt);
  result.set("revision", read.revision);
  result.set("uri", canonical);
  return result;
}

bool is_text_media_type(std::string_view type) {
  return type.starts_with("text/") || type == "application/json" || type == "application/yaml" ||
         type == "application/toml";
}

SkillResult<Value> read_skill_file(base::sqlite::Database& db, const SkillBlobStore& blobs, const Value& request,
                                   const SkillUri& uri, const std::string& authorization) {
  const Value& path_member = request["path"];
  if (!path_member.is_string()) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "path is required");
  const std::string& path = path_member.as_string();
  if (auto bad = validate_relative_path(path)) return *bad;
  TRY_ASSIGN(read, resolve_read(db, uri, false));
  auto st = db.prepare("SELECT blob_digest, bytes, media_type, executable FROM skill_files WHERE manifest_digest=?1 AND path=?2");
  if (!st) return db_error("file lookup failed: ", st.error());
  if (auto b = st->bind_all(read.manifest_digest, path); !b) return db_error("file lookup failed: ", b.error());
  auto row = st->step();
  if (!row) return db_error("file lookup failed: ", row.error());
  if (!*row) return not_found("path is not in this revision's manifest");
  const std::string blob_text = st->column_text(0);
  const int64_t recorded_bytes = st->column_int64(1);
  const std::string media_type = st->column_text(2);
  const bool executable = st->column_int64(3) != 0;
  TRY_ASSIGN(blob, Digest::from_hex_prefixed(blob_text));
  TRY_ASSIGN(bytes, blobs.read(blob.text()));

  const Value& offset_member = request["offset_bytes"];
  const uint64_t offset = offset_member.type() == Value::Type::unsigned_integer ? offset_member.as_u64() : 0;
  if (offset > bytes.size()) return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "offset beyond file end");
  const Value& length_member = request["length_bytes"];
  const uint64_t length = length_member.type() == Value::Type::unsigned_integer && length_member.as_u64() < kMaxWindow
                              ? length_member.as_u64()
                              : kMaxWindow;
  const uint64_t end = std::min<uint64_t>(offset + length, bytes.size());
  const std::string window = bytes.substr(offset, end - offset);
  const bool as_text = is_text_media_type(media_type) && base::utf8::is_valid(window);

  Value result = Value::object();
  result.set("authorization_state", authorization);
  result.set("bytes_returned", static_cast<uint64_t>(window.size()));
  result.set("bytes_total", recorded_bytes);
  result.set("data", as_text ? window : records::base64_encode(window));
  result.set("digest", blob_text);
  result.set("encoding", as_text ? "utf8" : "base64");
  result.set("executable", executable);
  result.set("offset_bytes", offset);
  result.set("path", path);
  result.set("revision", read.revision);
  result.set("truncated", end < bytes.size());
  result.set("uri", request["selector"]["uri"]);
  return result;
}

}  // namespace

SkillResult<Value> build_manifest_document(base::sqlite::Database& db, std::string_view manifest_digest) {
  auto st = db.prepare(
      "SELECT path, blob_digest, bytes, executable, media_type FROM skill_files WHERE manifest_digest=?1 ORDER BY path");
  if (!st) return db_error("manifest read failed: ", st.error());
  if (auto b = st->bind(1, manifest_digest); !b) return db_error("manifest read failed: ", b.error());
  Value files = Value::array();
  uint64_t total = 0;
  while (true) {
    auto row = st->step();
    if (!row) return db_error("manifest read failed: ", row.error());
    if (!*row) break;
    Value entry = Value::object();
    const int64_t size = st->column_int64(2);
    entry.set("bytes", size);
    entry.set("digest", st->column_text(1));
    entry.set("executable", st->column_int64(3) != 0);
    entry.set("media_type", st->column_text(4));
    entry.set("path", st->column_text(0));
    if (size > 0) total += static_cast<uint64_t>(size);
    files.as_array().push_back(std::move(entry));
  }
  Value manifest = Value::object();
  manifest.set("files", std::move(files));
  manifest.set("schema_version", 1);
  manifest.set("total_bytes", total);
  return manifest;
}

SkillResult<Value> run_skill_read_verb(base::sqlite::Database& db, const SkillBlobStore& blobs,
                                       const ContextHandle& caller, std::string_view verb, const Value& request) {
  if (verb == "get" || verb == "file") {
    TRY_ASSIGN(uri, parse_skill_selector(request));
    TRY_ASSIGN(authorization, authorize_read(db, caller, uri.scope));
    if (verb == "get") return read_skill_get(db, blobs, caller, request, uri, authorization);
    return read_skill_file(db, blobs, request, uri, authorization);
  }
  if (verb == "catalog") return run_skill_catalog(db, caller, request, false);
  if (verb == "status") return run_skill_status(db, caller, request);
  if (verb == "find")
    return SkillError::make(SkillErrorCode::PROTOCOL_UNSUPPORTED,
                            "skills " + std::string(verb) + " is not available in this build");
  return SkillError::make(SkillErrorCode::INVALID_ARGUMENT, "unknown read verb '" + std::string(verb) + "'");
}

}  // namespace brisel::skills::api
