// Records of skill packages: revisions with their sources, provenance and authors, the
// scopes that own packages, file manifests, write requests (value form only), metadata
// cards and the skills listing cursor.
//
//   auto revision = records::decode_text<PackageRevision>(canonical_json);
//   records::Value request = records::encode_value(write_call);   // digested by the writer
#pragma once

#include "engine/records/codec.hpp"
#include "engine/records/member_forms.hpp"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisel::records {

// Scope identifiers, checked when read; refusals read "INVALID_ARGUMENT: invalid ...".
std::string_view check_user_id(std::string_view text);
std::string_view check_team_id(std::string_view text);
std::string_view check_project_id(std::string_view text);
using UserId = Checked<check_user_id>;
using TeamId = Checked<check_team_id>;
using ProjectId = Checked<check_project_id>;

namespace scope {
struct Personal {
  UserId user_id;
  friend bool operator==(const Personal&, const Personal&) = default;
};
struct Team {
  TeamId team_id;
  friend bool operator==(const Team&, const Team&) = default;
};
struct Project {
  ProjectId project_id;
  friend bool operator==(const Project&, const Project&) = default;
};
const RecordSpec& record_spec(const Personal*);
const RecordSpec& record_spec(const Team*);
const RecordSpec& record_spec(const Project*);
}  // namespace scope

using SkillScopeVariant = std::variant<scope::Personal, scope::Team, scope::Project>;
struct SkillScope : SkillScopeVariant {
  using SkillScopeVariant::SkillScopeVariant;
  SkillScope() = default;
};
const EnumSpec& enum_spec(const SkillScope*);

enum class RevisionKind { content, tombstone };
std::span<const std::string_view> enum_names(RevisionKind);

namespace source {
struct Local {
  std::string locator;
  friend bool operator==(const Local&, const Local&) = default;
};
struct Git {
  std::string locator;
  std::string source_revision;
  friend bool operator==(const Git&, const Git&) = default;
};
struct Bundle {
  std::string locator;
  std::string source_revision;
  friend bool operator==(const Bundle&, const Bundle&) = default;
};
struct Learned {
  std::optional<std::string> local_session_ref;
  friend bool operator==(const Learned&, const Learned&) = default;
};
struct Publication {
  std::string source_package_id;
  Blake3Digest source_revision;
  friend bool operator==(const Publication&, const Publication&) = default;
};
struct Migration {
  std::string legacy_id;
  friend bool operator==(const Migration&, const Migration&) = default;
};
const RecordSpec& record_spec(const Local*);
const RecordSpec& record_spec(const Git*);
const RecordSpec& record_spec(const Bundle*);
const RecordSpec& record_spec(const Learned*);
const RecordSpec& record_spec(const Publication*);
const RecordSpec& record_spec(const Migration*);
}  // namespace source

using RevisionSourceVariant = std::variant<source::Local, source::Git, source::Bundle, source::Learned,
                                           source::Publication, source::Migration>;
struct RevisionSource : RevisionSourceVariant {
  using RevisionSourceVariant::RevisionSourceVariant;
  RevisionSource() = default;
};
const EnumSpec& enum_spec(const RevisionSource*);

struct RevisionProvenance {
  std::optional<std::string> source_package_id;
  std::optional<Blake3Digest> source_revision;
  std::optional<std::string> local_session_ref;
  friend bool operator==(const RevisionProvenance&, const RevisionProvenance&) = default;
};
const RecordSpec& record_spec(const RevisionProvenance*);

struct AuthorRef {
  std::string user_id;
  std::string device_id;
  friend bool operator==(const AuthorRef&, const AuthorRef&) = default;
};
const RecordSpec& record_spec(const AuthorRef*);

struct PackageRevision {
  uint32_t schema_version = 1;
  std::string package_id;
  std::string scope_kind;
  std::string scope_id;
  std::string slug;
  std::vector<Blake3Digest> parents;
  RevisionKind kind = RevisionKind::content;
  std::optional<Blake3Digest> manifest_digest;
  RevisionSource source;
  RevisionProvenance provenance;
  AuthorRef authored_by;
  std::string change_reason;
  friend bool operator==(const PackageRevision&, const PackageRevision&) = default;
};
const RecordSpec& record_spec(const PackageRevision*);

// The value that the revision digest is taken over: the value form with the parents
// sorted and without repeats, and "manifest_digest" null for a tombstone.
Value revision_digest_value(const PackageRevision& revision);

struct FileEntry {
  std::string path;
  Blake3Digest digest;
  uint64_t bytes = 0;
  bool executable = false;
  std::string media_type;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
const RecordSpec& record_spec(const FileEntry*);

struct FileManifest {
  uint32_t schema_version = 1;
  std::vector<FileEntry> files;
  uint64_t total_bytes = 0;
  friend bool operator==(const FileManifest&, const FileManifest&) = default;
};
const RecordSpec& record_spec(const FileManifest*);

// One sharing event between peers.
struct Event {
  Value envelope;
  PackageRevision revision;
  std::optional<FileManifest> manifest;
};
const RecordSpec& record_spec(const Event*);

// The position of a paged skill search.
struct Cursor {
  std::string fingerprint;
  Usize offset;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
const RecordSpec& record_spec(const Cursor*);
// The cursor text: base64url (no padding) of the compact JSON text.
std::string encode_cursor_token(const Cursor& cursor);
std::optional<Cursor> decode_cursor_token(std::string_view token);

// ---- write requests (JSON value form only) ----

struct ReplaceTextOp {
  std::string path;
  std::string old_text;
  std::string new_text;
};
struct PutFileOp {
  std::string path;
  std::string bytes_base64;
  bool executable = false;
};
struct StagedFile {
  std::string path;
  std::vector<uint8_t> content;
  bool executable = false;
};
template <>
struct Codec<StagedFile> {
  static void decode(Source&, StagedFile&);
  static void encode(Sink& k, const StagedFile& v);
  static bool is_none(const StagedFile&) { return false; }
};
struct StagedSource {
  std::vector<StagedFile> files;
  RevisionSource source;
  Blake3Digest snapshot_digest;
};

namespace mode {
struct Create {
  SkillScope scope;
  std::string slug;
  StagedSource source;
};
struct FullReplace {
  SkillScope scope;
  std::string slug;
  std::vector<Blake3Digest> expected_heads;
  StagedSource source;
};
struct DefinitionPatch {
  SkillScope scope;
  std::string slug;
  std::vector<Blake3Digest> expected_heads;
  std::vector<ReplaceTextOp> operations;
  std::string archive_id;
  std::string proposal_id;
  std::string base_read_receipt_id;
};
struct FilePatch {
  SkillScope scope;
  std::string slug;
  std::vector<Blake3Digest> expected_heads;
  std::vector<ReplaceTextOp> replace_text;
  std::vector<PutFileOp> put_file;
  std::vector<std::string> remove_file;
  bool policy_edit_consent = false;
};
struct Delete {
  SkillScope scope;
  std::string slug;
  std::vector<Blake3Digest> expected_heads;
};
struct ResolveDelete : Delete {};
struct ResolveRestore {
  SkillScope scope;
  std::string slug;
  std::vector<Blake3Digest> expected_heads;
  StagedSource source;
};
struct ResolveMerge : ResolveRestore {};
}  // namespace mode

using WriteMode = std::variant<mode::Create, mode::FullReplace, mode::DefinitionPatch, mode::FilePatch,
                               mode::Delete, mode::ResolveDelete, mode::ResolveRestore, mode::ResolveMerge>;
template <>
struct Codec<WriteMode> {
  static void decode(Source&, WriteMode&);
  static void encode(Sink& k, const WriteMode& v);
  static bool is_none(const WriteMode&) { return false; }
};

struct WriteCall {
  WriteMode mode;
  std::string idempotency_key;
  std::string change_reason;
};

// ---- metadata cards ----

struct AllowedToolsView {
  std::string presence = "absent";  // "declared" or "absent"
  std::vector<std::string> entries;
};
struct MaintainerMetadata {
  std::optional<std::string> user_id;
  std::optional<std::string> repository;
  std::optional<std::string> source_path;
  std::optional<std::string> session_slug;
  friend bool operator==(const MaintainerMetadata&, const MaintainerMetadata&) = default;
};
struct SkillMetadata {
  std::string name;
  std::string description;
  AllowedToolsView allowed_tools;
  std::vector<std::string> tags;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> requires_bins;
  std::vector<std::string> requires_env;
  std::map<std::string, std::vector<std::string>> helpers;
  bool disable_model_invocation = false;
  std::vector<std::string> format_warnings;
  std::vector<std::string> unrecognized_policy_fields;
  std::optional<MaintainerMetadata> maintainer;
};

const RecordSpec& record_spec(const ReplaceTextOp*);
const RecordSpec& record_spec(const PutFileOp*);
const RecordSpec& record_spec(const StagedSource*);
const RecordSpec& record_spec(const mode::Create*);
const RecordSpec& record_spec(const mode::FullReplace*);
const RecordSpec& record_spec(const mode::DefinitionPatch*);
const RecordSpec& record_spec(const mode::FilePatch*);
const RecordSpec& record_spec(const mode::Delete*);
const RecordSpec& record_spec(const mode::ResolveDelete*);
const RecordSpec& record_spec(const mode::ResolveRestore*);
const RecordSpec& record_spec(const mode::ResolveMerge*);
const RecordSpec& record_spec(const WriteCall*);
const RecordSpec& record_spec(const AllowedToolsView*);
const RecordSpec& record_spec(const MaintainerMetadata*);
const RecordSpec& record_spec(const SkillMetadata*);

}  // namespace brisel::records
