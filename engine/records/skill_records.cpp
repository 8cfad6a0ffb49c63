#include "engine/records/skill_records.hpp"

#include "engine/records/record_macros.hpp"

#include <algorithm>

namespace brisel::records {

// ---- scope identifiers ----

namespace {
// "<prefix>" and a 36-character lowercase hyphenated UUID.
bool prefixed_uuid(std::string_view text, std::string_view prefix) {
  if (text.size() != 40 || text.substr(0, 4) != prefix) return false;
  std::string_view u = text.substr(4);
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::string_view check_user_id(std::string_view text) {
  return prefixed_uuid(text, "usr_") ? std::string_view{} : "INVALID_ARGUMENT: invalid user identifier";
}

std::string_view check_project_id(std::string_view text) {
  return prefixed_uuid(text, "prj_") ? std::string_view{} : "INVALID_ARGUMENT: invalid project identifier";
}

std::string_view check_team_id(std::string_view text) {
  bool ok = text.size() >= 2 && text.size() <= 64 && text[0] >= 'a' && text[0] <= 'z';
  for (char c : text.substr(ok ? 1 : text.size()))
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  return ok ? std::string_view{} : "INVALID_ARGUMENT: invalid team identifier";
}

namespace scope {
BRISEL_RECORD(Personal, "struct variant SkillScope::Personal", Unknown::skip, req<&Personal::user_id>("user_id"))
BRISEL_RECORD(Team, "struct variant SkillScope::Team", Unknown::skip, req<&Team::team_id>("team_id"))
BRISEL_RECORD(Project, "struct variant SkillScope::Project", Unknown::skip, req<&Project::project_id>("project_id"))
}  // namespace scope

const EnumSpec& enum_spec(const SkillScope*) {
  using V = SkillScopeVariant;
  static const EnumSpec spec("SkillScope", EnumForm::tagged, "kind", "",
                             {variant<V, 0>("personal"), variant<V, 1>("team"), variant<V, 2>("project")},
                             variant_index<V>);
  return spec;
}

BRISEL_ENUM_NAMES(RevisionKind, "content", "tombstone")

namespace source {
BRISEL_RECORD(Local, "struct variant RevisionSource::Local", Unknown::skip, req<&Local::locator>("locator"))
BRISEL_RECORD(Git, "struct variant RevisionSource::Git", Unknown::skip, req<&Git::locator>("locator"),
              req<&Git::source_revision>("source_revision"))
BRISEL_RECORD(Bundle, "struct variant RevisionSource::Bundle", Unknown::skip, req<&Bundle::locator>("locator"),
              req<&Bundle::source_revision>("source_revision"))
BRISEL_RECORD(Learned, "struct variant RevisionSource::Learned", Unknown::skip,
              opt<&Learned::local_session_ref>("local_session_ref"))
BRISEL_RECORD(Publication, "struct variant RevisionSource::Publication", Unknown::skip,
              req<&Publication::source_package_id>("source_package_id"),
              req<&Publication::source_revision>("source_revision"))
BRISEL_RECORD(Migration, "struct variant RevisionSource::Migration", Unknown::skip,
              req<&Migration::legacy_id>("legacy_id"))
}  // namespace source

const EnumSpec& enum_spec(const RevisionSource*) {
  using V = RevisionSourceVariant;
  static const EnumSpec spec("RevisionSource", EnumForm::tagged, "kind", "",
                             {variant<V, 0>("local"), variant<V, 1>("git"), variant<V, 2>("bundle"),
                              variant<V, 3>("learned"), variant<V, 4>("publication"), variant<V, 5>("migration")},
                             variant_index<V>);
  return spec;
}

BRISEL_RECORD(RevisionProvenance, "struct RevisionProvenance", Unknown::skip,
              field<&RevisionProvenance::source_package_id>("source_package_id", Presence::optional, Write::omit_if_none),
              field<&RevisionProvenance::source_revision>("source_revision", Presence::optional, Write::omit_if_none),
              field<&RevisionProvenance::local_session_ref>("local_session_ref", Presence::optional, Write::omit_if_none))

BRISEL_RECORD(AuthorRef, "struct AuthorRef", Unknown::skip, req<&AuthorRef::user_id>("user_id"),
              req<&AuthorRef::device_id>("device_id"))

BRISEL_RECORD(PackageRevision, "struct PackageRevision", Unknown::skip,
              req<&PackageRevision::schema_version>("schema_version"),
              req<&PackageRevision::package_id>("package_id"), req<&PackageRevision::scope_kind>("scope_kind"),
              req<&PackageRevision::scope_id>("scope_id"), req<&PackageRevision::slug>("slug"),
              req<&PackageRevision::parents>("parents"), req<&PackageRevision::kind>("kind"),
              field<&PackageRevision::manifest_digest>("manifest_digest", Presence::optional, Write::omit_if_none),
              req<&PackageRevision::source>("source"), req<&PackageRevision::provenance>("provenance"),
              req<&PackageRevision::authored_by>("authored_by"),
              req<&PackageRevision::change_reason>("change_reason"))

Value revision_digest_value(const PackageRevision& revision) {
  Value v = encode_value(revision);
  std::vector<std::string> parents;
  for (const auto& p : revision.parents) parents.push_back(p.text);
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  Value::Array list;
  for (auto& p : parents) list.emplace_back(std::move(p));
  v.set("parents", Value(std::move(list)));
  if (revision.kind == RevisionKind::tombstone) v.set("manifest_digest", Value());
  return v;
}

BRISEL_RECORD(FileEntry, "struct FileEntry", Unknown::skip, req<&FileEntry::path>("path"),
              req<&FileEntry::digest>("digest"), req<&FileEntry::bytes>("bytes"),
              req<&FileEntry::executable>("executable"), req<&FileEntry::media_type>("media_type"))

BRISEL_RECORD(FileManifest, "struct FileManifest", Unknown::skip, req<&FileManifest::schema_version>("schema_version"),
              req<&FileManifest::files>("files"), req<&FileManifest::total_bytes>("total_bytes"))

BRISEL_RECORD(Event, "struct Event", Unknown::skip, req<&Event::envelope>("envelope"),
              req<&Event::revision>("revision"), opt<&Event::manifest>("manifest"))

BRISEL_RECORD(Cursor, "struct Cursor", Unknown::refuse, req<&Cursor::fingerprint>("fingerprint"),
              req<&Cursor::offset>("offset"))

std::string encode_cursor_token(const Cursor& cursor) { return base64url_encode(encode_text(cursor)); }

std::optional<Cursor> decode_cursor_token(std::string_view token) {
  auto bytes = base64url_decode(token);
  if (!bytes) return std::nullopt;
  auto cursor = decode_text<Cursor>(*bytes);
  if (!cursor) return std::nullopt;
  return *cursor;
}

// ---- write requests ----

BRISEL_RECORD(ReplaceTextOp, "struct ReplaceTextOp", Unknown::skip, req<&ReplaceTextOp::path>("path"),
              req<&ReplaceTextOp::old_text>("old_text"), req<&ReplaceTextOp::new_text>("new_text"))
BRISEL_RECORD(PutFileOp, "struct PutFileOp", Unknown::skip, req<&PutFileOp::path>("path"),
              req<&PutFileOp::bytes_base64>("bytes_base64"), req<&PutFileOp::executable>("executable"))

void Codec<StagedFile>::decode(Source&, StagedFile&) { fail("staged files are written only"); }

void Codec<StagedFile>::encode(Sink& k, const StagedFile& v) {
  // [path, [byte, ...], executable]
  k.begin_array();
  k.string(v.path);
  k.begin_array();
  for (uint8_t b : v.content) k.u64(b);
  k.end_array();
  k.boolean(v.executable);
  k.end_array();
}

BRISEL_RECORD(StagedSource, "struct StagedSource", Unknown::skip, req<&StagedSource::files>("files"),
              req<&StagedSource::source>("source"), req<&StagedSource::snapshot_digest>("snapshot_digest"))

namespace mode {
BRISEL_RECORD(Create, "struct variant WriteMode::Create", Unknown::skip, req<&Create::scope>("scope"),
              req<&Create::slug>("slug"), req<&Create::source>("source"))
BRISEL_RECORD(FullReplace, "struct variant WriteMode::FullReplace", Unknown::skip, req<&FullReplace::scope>("scope"),
              req<&FullReplace::slug>("slug"), req<&FullReplace::expected_heads>("expected_heads"),
              req<&FullReplace::source>("source"))
BRISEL_RECORD(DefinitionPatch, "struct variant WriteMode::DefinitionPatch", Unknown::skip,
              req<&DefinitionPatch::scope>("scope"), req<&DefinitionPatch::slug>("slug"),
              req<&DefinitionPatch::expected_heads>("expected_heads"),
              req<&DefinitionPatch::operations>("operations"), req<&DefinitionPatch::archive_id>("archive_id"),
              req<&DefinitionPatch::proposal_id>("proposal_id"),
              req<&DefinitionPatch::base_read_receipt_id>("base_read_receipt_id"))
BRISEL_RECORD(FilePatch, "struct variant WriteMode::FilePatch", Unknown::skip, req<&FilePatch::scope>("scope"),
              req<&FilePatch::slug>("slug"), req<&FilePatch::expected_heads>("expected_heads"),
              req<&FilePatch::replace_text>("replace_text"), req<&FilePatch::put_file>("put_file"),
              req<&FilePatch::remove_file>("remove_file"),
              req<&FilePatch::policy_edit_consent>("policy_edit_consent"))
BRISEL_RECORD(Delete, "struct variant WriteMode::Delete", Unknown::skip, req<&Delete::scope>("scope"),
              req<&Delete::slug>("slug"), req<&Delete::expected_heads>("expected_heads"))
BRISEL_RECORD(ResolveDelete, "struct variant WriteMode::ResolveDelete", Unknown::skip,
              req<&ResolveDelete::scope>("scope"), req<&ResolveDelete::slug>("slug"),
              req<&ResolveDelete::expected_heads>("expected_heads"))
BRISEL_RECORD(ResolveRestore, "struct variant WriteMode::ResolveRestore", Unknown::skip,
              req<&ResolveRestore::scope>("scope"), req<&ResolveRestore::slug>("slug"),
              req<&ResolveRestore::expected_heads>("expected_heads"), req<&ResolveRestore::source>("source"))
BRISEL_RECORD(ResolveMerge, "struct variant WriteMode::ResolveMerge", Unknown::skip,
              req<&ResolveMerge::scope>("scope"), req<&ResolveMerge::slug>("slug"),
              req<&ResolveMerge::expected_heads>("expected_heads"), req<&ResolveMerge::source>("source"))
}  // namespace mode

void Codec<WriteMode>::decode(Source&, WriteMode&) { fail("write modes are written only"); }

void Codec<WriteMode>::encode(Sink& k, const WriteMode& v) {
  static constexpr std::string_view kNames[] = {"Create",  "FullReplace",   "DefinitionPatch", "FilePatch",
                                                "Delete",  "ResolveDelete", "ResolveRestore",  "ResolveMerge"};
  k.begin_object();
  k.key(kNames[v.index()]);
  std::visit([&](const auto& m) { Codec<std::decay_t<decltype(m)>>::encode(k, m); }, v);
  k.end_object();
}

BRISEL_RECORD(WriteCall, "struct WriteCall", Unknown::skip, req<&WriteCall::mode>("mode"),
              req<&WriteCall::idempotency_key>("idempotency_key"), req<&WriteCall::change_reason>("change_reason"))

// ---- metadata cards ----

BRISEL_RECORD(AllowedToolsView, "struct AllowedToolsView", Unknown::skip,
              req<&AllowedToolsView::presence>("presence"), req<&AllowedToolsView::entries>("entries"))

BRISEL_RECORD(MaintainerMetadata, "struct MaintainerMetadata", Unknown::refuse,
              omit<&MaintainerMetadata::user_id>("user_id"), omit<&MaintainerMetadata::repository>("repository"),
              omit<&MaintainerMetadata::source_path>("source_path"),
              omit<&MaintainerMetadata::session_slug>("session_slug"))

BRISEL_RECORD(SkillMetadata, "struct SkillMetadata", Unknown::skip, req<&SkillMetadata::name>("name"),
              req<&SkillMetadata::description>("description"), req<&SkillMetadata::allowed_tools>("allowed_tools"),
              req<&SkillMetadata::tags>("tags"), req<&SkillMetadata::required_capabilities>("required_capabilities"),
              req<&SkillMetadata::requires_bins>("requires_bins"), req<&SkillMetadata::requires_env>("requires_env"),
              req<&SkillMetadata::helpers>("helpers"),
              req<&SkillMetadata::disable_model_invocation>("disable_model_invocation"),
              req<&SkillMetadata::format_warnings>("format_warnings"),
              req<&SkillMetadata::unrecognized_policy_fields>("unrecognized_policy_fields"),
              omit<&SkillMetadata::maintainer>("maintainer"))

}  // namespace brisel::records
