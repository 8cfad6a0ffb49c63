#include "engine/skills/skill_writer.hpp"

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "engine/records/codec.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/check_helpers.hpp"
#include "engine/skills/frontmatter.hpp"
#include "engine/skills/manifest.hpp"
#include "engine/skills/metadata_card.hpp"
#include "engine/skills/package_path.hpp"
#include "engine/skills/patch_ops.hpp"
#include "engine/skills/revision_digest.hpp"
#include "engine/skills/scope_authorization.hpp"
#include "engine/skills/skill_event_log.hpp"
#include "engine/skills/skill_scope.hpp"
#include "engine/store/writer_fault.hpp"

#include <algorithm>

namespace brisel::skills {

namespace {

using records::Blake3Digest;
using records::Value;
namespace mode = records::mode;

SkillError db_fail(std::string_view what, const base::Error& e) {
  return skill_error(SkillErrorCode::DB_ERROR, std::string(what) + e.message);
}

// Every mode names the scope and the skill it writes.
const records::SkillScope& mode_scope(const records::WriteMode& m) {
  return std::visit([](const auto& v) -> const records::SkillScope& { return v.scope; }, m);
}
const std::string& mode_slug(const records::WriteMode& m) {
  return std::visit([](const auto& v) -> const std::string& { return v.slug; }, m);
}
std::vector<Blake3Digest> mode_expected(const records::WriteMode& m) {
  return std::visit(
      [](const auto& v) -> std::vector<Blake3Digest> {
        if constexpr (requires { v.expected_heads; }) return v.expected_heads;
        return {};
      },
      m);
}
bool is_deletion(const records::WriteMode& m) {
  return std::holds_alternative<mode::Delete>(m) || std::holds_alternative<mode::ResolveDelete>(m);
}
std::optional<std::string> resolution_of(const records::WriteMode& m) {
  if (std::holds_alternative<mode::ResolveMerge>(m)) return "merge";
  if (std::holds_alternative<mode::ResolveRestore>(m)) return "restore";
  if (std::holds_alternative<mode::ResolveDelete>(m)) return "delete";
  return std::nullopt;
}
// The verb a refusal of a deleted package names.
std::string_view live_verb(const records::WriteMode& m) {
  return std::holds_alternative<mode::FullReplace>(m) ? "full" : "patch";
}
bool needs_live_package(const records::WriteMode& m) {
  return std::holds_alternative<mode::FullReplace>(m) || std::holds_alternative<mode::DefinitionPatch>(m) ||
         std::holds_alternative<mode::FilePatch>(m);
}

std::vector<std::string> sorted_unique(const std::vector<Blake3Digest>& digests) {
  std::vector<std::string> out;
  for (const auto& d : digests) out.push_back(d.text);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> head_digests(const std::vector<store::SkillHead>& heads) {
  std::vector<std::string> out;
  for (const auto& h : heads) out.push_back(h.revision_digest);
  return out;
}

Value string_array(const std::vector<std::string>& items) {
  Value::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return Value(std::move(a));
}

SkillError package_conflicted() {
  return skill_error(SkillErrorCode::PACKAGE_CONFLICTED, "package is conflicted; resolve all heads first");
}
SkillError package_deleted(std::string_view verb) {
  return skill_error(SkillErrorCode::PACKAGE_DELETED,
                     "slot is deleted; " + std::string(verb) + " cannot resurrect it; use resolve restore");
}
SkillError idempotency_mismatch() {
  return skill_error(SkillErrorCode::IDEMPOTENCY_MISMATCH, "idempotency key was already used for a different request");
}
SkillError slot_taken() {
  return skill_error(SkillErrorCode::IDENTITY_CONFLICT,
                     "skill slot already exists in this scope; use full replacement with expected_heads");
}

SkillCheck check_state_live(base::sqlite::Database& db, const std::string& package_id, std::string_view verb) {
  TRY_ASSIGN(state, store::SkillCatalog(db).state_of(package_id));
  switch (state) {
    case store::HeadState::active: return std::nullopt;
    case store::HeadState::conflicted: return package_conflicted();
    default: return package_deleted(verb);
  }
}

// The stored result of a key: none, the document marked as a replay, or the mismatch.
SkillResult<std::optional<Value>> replay_of(base::sqlite::Database& db, const std::string& principal,
                                            const std::string& key, const Digest& request) {
  TRY_ASSIGN(stored, store::SkillCatalog(db).idempotency_get(principal, key));
  if (!stored) return std::optional<Value>{};
  if (stored->first != request.text()) return idempotency_mismatch();
  TRY_ASSIGN(document, parse_json(stored->second));
  document.set("replayed", true);
  return std::optional<Value>(std::move(document));
}

SkillCheck store_idempotency_result(base::sqlite::Database& db, const std::string& principal, const std::string& key,
                                    const Digest& request, const Value& document) {
  if (auto r = db.exec("INSERT INTO skill_idempotency (principal_id, key, request_digest, result_json) "
                       "VALUES (?1,?2,?3,?4)",
                       principal, key, request.text(), records::to_text(document));
      !r)
    return db_fail("idempotency store failed: ", r.error());
  return std::nullopt;
}

SkillResult<bool> slot_ever_allocated(base::sqlite::Database& db, const records::SkillScope& scope,
                                      std::string_view slug) {
  auto st = db.prepare("SELECT COUNT(*) FROM skill_slot_ledger WHERE scope_kind=?1 AND scope_id=?2 AND slug=?3");
  if (!st) return db_fail("slot ledger read failed: ", st.error());
  (void)st->bind_all(scope_kind_name(scope), scope_id(scope), slug);
  auto row = st->step();
  if (!row) return db_fail("slot ledger read failed: ", row.error());
  return *row && st->column_int64(0) > 0;
}

records::RevisionProvenance provenance_of(const records::RevisionSource& source) {
  records::RevisionProvenance p;
  if (auto* pub = std::get_if<records::source::Publication>(&source)) {
    p.source_package_id = pub->source_package_id;
    p.source_revision = pub->source_revision;
  }
  if (auto* learned = std::get_if<records::source::Learned>(&source)) p.local_session_ref = learned->local_session_ref;
  return p;
}

records::PackageRevision revision_record(const WriterIdentity& identity, const records::SkillScope& scope,
                                         const std::string& package_id, const std::string& slug,
                                         const std::vector<std::string>& parents, records::RevisionSource source,
                                         const std::string& change_reason) {
  records::PackageRevision r;
  r.package_id = package_id;
  r.scope_kind = std::string(scope_kind_name(scope));
  r.scope_id = scope_id(scope);
  r.slug = slug;
  for (const auto& p : parents) r.parents.push_back(Blake3Digest{p});
  r.provenance = provenance_of(source);
  r.source = std::move(source);
  r.authored_by = records::AuthorRef{identity.local.user_id, identity.local.device_id};
  r.change_reason = change_reason;
  return r;
}

// The skill_events row of a local revision. Its envelope names the parent events and the
// author's sequence number within the package; the event id is the envelope's digest.
SkillResult<std::string> insert_event(base::sqlite::Database& db, const WriterIdentity& identity,
                                      const std::string& package_id, const records::SkillScope& scope,
                                      const std::string& slug, const std::vector<std::string>& parents,
                                      const std::string& revision, const std::optional<std::string>& resolution,
                                      const std::string& time) {
  auto seq = db.prepare("SELECT COUNT(*) FROM skill_events WHERE package_id=?1");
  if (!seq) return db_fail("event seq read failed: ", seq.error());
  (void)seq->bind(1, package_id);
  auto row = seq->step();
  if (!row) return db_fail("event seq read failed: ", row.error());
  const int64_t sequence = *row ? seq->column_int64(0) : 0;

  std::vector<std::string> parent_events;
  auto find = db.prepare("SELECT event_id FROM skill_events WHERE revision_digest=?1 ORDER BY event_id LIMIT 1");
  if (!find) return db_fail("event insert failed: ", find.error());
  for (const auto& p : parents) {
    find->reset(true);
    (void)find->bind(1, p);
    auto found = find->step();
    if (!found) return db_fail("event insert failed: ", found.error());
    if (*found) parent_events.push_back(find->column_text(0));
  }

  Value envelope = Value::object();
  envelope.set("schema_version", 1);
  envelope.set("package_id", package_id);
  envelope.set("scope_kind", std::string(scope_kind_name(scope)));
  envelope.set("scope_id", scope_id(scope));
  envelope.set("slug", slug);
  envelope.set("revision", revision);
  envelope.set("parents", string_array(parent_events));
  Value author = Value::object();
  author.set("user_id", identity.local.user_id);
  author.set("device_id", identity.local.device_id);
  author.set("seq", sequence);
  envelope.set("author", std::move(author));
  envelope.set("resolution", resolution ? Value(*resolution) : Value(nullptr));
  TRY_ASSIGN(event_id, domain_digest_json(domain_tag::kEvent, envelope));
  envelope.set("event_id", event_id);
  if (auto r = db.exec("INSERT INTO skill_events VALUES(?1,?2,?3,?4,'applied',NULL,?5)", event_id, package_id, revision,
                       records::to_text(envelope), time);
      !r)
    return db_fail("event insert failed: ", r.error());
  return event_id;
}

// Usage accounting of the curator; failures are left without effect on the write.
void record_usage(base::sqlite::Database& db, const std::string& package_id, const records::SkillScope& scope,
                  const std::string& slug, const std::string& time, std::string_view change) {
  const std::string uri = SkillUri::root(scope, slug);
  if (change == "created" || change == "learned") {
    (void)db.exec(
        "INSERT INTO skill_curator_usage (package_id, uri, slug, scope_kind, scope_id, state, created_by, created_at, "
        "updated_at) VALUES (?1,?2,?3,?4,?5,'active',?6,?7,?7) ON CONFLICT(package_id) DO UPDATE SET state='active', "
        "updated_at=excluded.updated_at",
        package_id, uri, slug, scope_kind_name(scope), scope_id(scope), change == "learned" ? "agent" : "user", time);
  } else if (change == "patched") {
    (void)db.exec(
        "UPDATE skill_curator_usage SET patch_count=patch_count+1, last_patched_at=?2, updated_at=?2 "
        "WHERE package_id=?1",
        package_id, time);
  } else {
    (void)db.exec("UPDATE skill_curator_usage SET state='archived', updated_at=?2 WHERE package_id=?1", package_id,
                  time);
  }
}

SkillResult<int64_t> bump_generation(base::sqlite::Database& db) {
  if (auto r = db.exec("UPDATE skill_catalog_meta SET generation=generation+1 WHERE singleton=1"); !r)
    return db_fail("generation bump failed: ", r.error());
  return store::SkillCatalog(db).catalog_generation();
}

Value committed_document(const std::string& package_id, const std::string& uri, const std::string& revision,
                         int64_t generation, const std::string& event_id, Value job_id) {
  Value doc = Value::object();
  doc.set("package_id", package_id);
  doc.set("uri", uri);
  doc.set("revision", revision);
  doc.set("heads", string_array({revision}));
  doc.set("committed", true);
  doc.set("no_op", false);
  doc.set("catalog_generation", generation);
  doc.set("event_id", event_id);
  Value derivation = Value::object();
  derivation.set("state", "ready");
  derivation.set("job_id", std::move(job_id));
  doc.set("derivation", std::move(derivation));
  Value not_requested = Value::object();
  not_requested.set("state", "not_requested");
  doc.set("materialization", not_requested);
  doc.set("replication", not_requested);
  return doc;
}

Value no_op_document(const std::string& package_id, const std::string& uri, const std::string& revision,
                     const std::vector<std::string>& heads) {
  Value doc = Value::object();
  doc.set("package_id", package_id);
  doc.set("uri", uri);
  doc.set("revision", revision);
  doc.set("heads", string_array(heads));
  doc.set("committed", false);
  doc.set("no_op", true);
  return doc;
}

// ---- assembly: the new revision, built outside the lock ----

struct Prepared {
  std::string package_id;
  bool package_existed = false;
  std::vector<Blake3Digest> expected_heads;  // as the call gave them
  std::vector<std::string> parents;          // sorted, repeats removed
  records::RevisionSource source;
  records::FileManifest manifest;
  Digest manifest_digest = Digest::from_raw("");
  records::SkillMetadata metadata;
  records::PackageRevision record;
  Digest revision_digest = Digest::from_raw("");
  std::string canonical_json;
};

const records::StagedSource* staged_source_of(const records::WriteMode& m) {
  if (auto* v = std::get_if<mode::Create>(&m)) return &v->source;
  if (auto* v = std::get_if<mode::FullReplace>(&m)) return &v->source;
  if (auto* v = std::get_if<mode::ResolveRestore>(&m)) return &v->source;
  if (auto* v = std::get_if<mode::ResolveMerge>(&m)) return &v->source;
  return nullptr;
}

SkillResult<Prepared> assemble(Writer& writer, const records::WriteCall& call) {
  base::sqlite::Database& db = writer.db();
  store::SkillCatalog catalog(db);
  const auto& scope = mode_scope(call.mode);
  const auto& slug = mode_slug(call.mode);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(scope), scope_id(scope), slug));
  std::vector<std::string> current;
  if (package) {
    TRY_ASSIGN(heads, catalog.heads(package->package_id));
    for (const auto& h : heads) {
      TRY_ASSIGN(parsed, Digest::from_hex_prefixed(h.revision_digest));
      current.push_back(parsed.text());
    }
  }

  Prepared p;
  p.package_existed = package.has_value();
  records::StagedSource patched;
  const records::StagedSource* content = staged_source_of(call.mode);
  if (std::holds_alternative<mode::Create>(call.mode)) {
    if (package) return slot_taken();
    TRY_ASSIGN(allocated, slot_ever_allocated(db, scope, slug));
    if (allocated)
      return skill_error(SkillErrorCode::IDENTITY_CONFLICT,
                         "skill slot was previously allocated; a fresh root is not admissible");
  } else {
    if (!package)
      return skill_error(SkillErrorCode::NOT_FOUND_OR_DENIED, "skill package does not exist in this scope");
    p.expected_heads = mode_expected(call.mode);
    if (auto e = expect_heads(current, p.expected_heads)) return *e;
    if (needs_live_package(call.mode))
      if (auto e = check_state_live(db, package->package_id, live_verb(call.mode))) return *e;
    if (auto* patch = std::get_if<mode::FilePatch>(&call.mode)) {
      TRY_ASSIGN(out, apply_file_patch(writer, *patch));
      patched = std::move(out.content);
      content = &patched;
    } else if (auto* def = std::get_if<mode::DefinitionPatch>(&call.mode)) {
      TRY_ASSIGN(out, apply_definition_patch(writer, *def));
      patched = std::move(out.content);
      content = &patched;
    }
  }
  if (!content) return skill_error(SkillErrorCode::INVALID_ARGUMENT, "deletions are not assembled");

  const records::StagedFile* skill_md = nullptr;
  for (const auto& f : content->files)
    if (f.path == "SKILL.md") skill_md = &f;
  if (!skill_md) return skill_error(SkillErrorCode::INVALID_ARGUMENT, "package must contain SKILL.md");
  const std::string md_text(skill_md->content.begin(), skill_md->content.end());
  if (!base::utf8::is_valid(md_text)) return skill_error(SkillErrorCode::FORMAT_INVALID, "SKILL.md must be valid UTF-8");
  TRY_ASSIGN(frontmatter, parse_skill_frontmatter(md_text));
  TRY_ASSIGN(metadata, parse_skill_definition(slug, frontmatter));
  p.metadata = std::move(metadata);

  std::vector<records::FileEntry> entries;
  for (const auto& f : content->files) {
    const std::string_view bytes(reinterpret_cast<const char*>(f.content.data()), f.content.size());
    // The path rules run before anything is written for the file.
    if (auto e = validate_relative_path(f.path)) return *e;
    if (is_reserved_path(f.path))
      return skill_error(SkillErrorCode::PATH_INVALID, "reserved path '" + f.path + "' rejected");
    TRY_ASSIGN(digest, writer.blobs().stage(bytes));
    entries.push_back(records::FileEntry{f.path, Blake3Digest{digest.text()}, f.content.size(), f.executable,
                                         std::string(media_type_for(f.path))});
  }
  TRY_ASSIGN(manifest, build_file_manifest(std::move(entries)));
  p.manifest = std::move(manifest);
  TRY_ASSIGN(mdigest, manifest_digest(p.manifest));
  p.manifest_digest = mdigest;

  p.package_id = package ? package->package_id : "pkg_" + base::Uuid::v4().str();
  p.parents = sorted_unique(p.expected_heads);
  p.source = content->source;
  p.record = revision_record(writer.identity(), scope, p.package_id, slug, p.parents, content->source,
                             call.change_reason);
  p.record.manifest_digest = Blake3Digest{p.manifest_digest.text()};
  TRY_ASSIGN(rdigest, revision_digest(p.record));
  p.revision_digest = rdigest;
  p.canonical_json = records::encode_text(p.record);
  return p;
}

// ---- commit of a content revision, inside the transaction ----

SkillResult<Value> commit_prepared(Writer& writer, const records::WriteCall& call, const Prepared& p,
                                   const Digest& request) {
  base::sqlite::Database& db = writer.db();
  store::SkillCatalog catalog(db);
  const std::string& principal = writer.identity().local.user_id;
  TRY_ASSIGN(replay, replay_of(db, principal, call.idempotency_key, request));
  if (replay) return std::move(*replay);

  const auto& scope = mode_scope(call.mode);
  const auto& slug = mode_slug(call.mode);
  const std::string uri = SkillUri::root(scope, slug);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(scope), scope_id(scope), slug));
  std::vector<std::string> current;
  if (package) {
    if (std::holds_alternative<mode::Create>(call.mode)) return slot_taken();
    TRY_ASSIGN(heads, catalog.heads(package->package_id));
    current = head_digests(heads);
    if (auto e = expect_heads(current, p.expected_heads)) return *e;
    if (needs_live_package(call.mode))
      if (auto e = check_state_live(db, package->package_id, live_verb(call.mode))) return *e;
  } else {
    if (!std::holds_alternative<mode::Create>(call.mode))
      return skill_error(SkillErrorCode::NOT_FOUND_OR_DENIED, "skill package does not exist in this scope");
    TRY_ASSIGN(allocated, slot_ever_allocated(db, scope, slug));
    if (allocated)
      return skill_error(SkillErrorCode::IDENTITY_CONFLICT,
                         "skill slot was previously allocated; a fresh root is not admissible");
  }
  const std::string package_id = package ? package->package_id : p.package_id;

  // Unchanged content on top of the single head it names writes nothing.
  if (p.parents.size() == 1) {
    TRY_ASSIGN(parent_manifest, catalog.manifest_digest_of(p.parents.front()));
    if (parent_manifest && *parent_manifest == p.manifest_digest.text()) {
      Value doc = no_op_document(package_id, uri, p.parents.front(), current);
      if (auto e = store_idempotency_result(db, principal, call.idempotency_key, request, doc)) return *e;
      return doc;
    }
  }

  const std::string now = writer_timestamp();
  const std::string revision = p.revision_digest.text();
  if (auto r = db.exec("INSERT INTO skill_packages (package_id, scope_kind, scope_id, slug, created_at) "
                       "VALUES (?1,?2,?3,?4,?5) ON CONFLICT(package_id) DO NOTHING",
                       package_id, scope_kind_name(scope), scope_id(scope), slug, now);
      !r)
    return db_fail("package insert failed: ", r.error());
  if (auto r = db.exec("INSERT OR IGNORE INTO skill_slot_ledger (scope_kind, scope_id, slug, package_id, "
                       "origin_event_id, allocated_at) VALUES (?1,?2,?3,?4,'',?5)",
                       scope_kind_name(scope), scope_id(scope), slug, package_id, now);
      !r)
    return db_fail("slot ledger insert failed: ", r.error());
  if (auto r = db.exec("INSERT INTO skill_revisions (digest, package_id, canonical_json, kind, manifest_digest, "
                       "created_at) VALUES (?1,?2,?3,'content',?4,?5)",
                       revision, package_id, p.canonical_json, p.manifest_digest.text(), now);
      !r)
    return db_fail("revision insert failed: ", r.error());
  for (const auto& f : p.manifest.files)
    if (auto r = db.exec("INSERT OR IGNORE INTO skill_files (manifest_digest, path, blob_digest, bytes, executable, "
                         "media_type) VALUES (?1,?2,?3,?4,?5,?6)",
                         p.manifest_digest.text(), f.path, f.digest.text, static_cast<int64_t>(f.bytes),
                         f.executable ? 1 : 0, f.media_type);
        !r)
      return db_fail("file insert failed: ", r.error());
  if (auto r = db.exec("DELETE FROM skill_heads WHERE package_id=?1", package_id); !r)
    return db_fail("head reset failed: ", r.error());
  if (auto r = db.exec("INSERT INTO skill_heads (package_id, revision_digest) VALUES (?1,?2)", package_id, revision);
      !r)
    return db_fail("head insert failed: ", r.error());

  if (auto r = db.exec("INSERT OR REPLACE INTO skill_revision_metadata VALUES(?1,?2)", revision,
                       metadata_card_json(p.metadata));
      !r)
    return database_error(r.error().message);
  if (auto* pub = std::get_if<records::source::Publication>(&p.source))
    if (auto r = db.exec("INSERT INTO skill_publications VALUES(?1,?2,?3)", revision, pub->source_package_id,
                         pub->source_revision.text);
        !r)
      return database_error(r.error().message);

  TRY_ASSIGN(event_id, insert_event(db, writer.identity(), package_id, scope, slug, p.parents, revision,
                                    resolution_of(call.mode), now));
  if (auto r = db.exec("DELETE FROM skill_search_fts WHERE uri=?1", uri); !r)
    return db_fail("index cleanup failed: ", r.error());
  const std::string doc_text = p.metadata.name + " " + p.metadata.description;
  if (auto e = write_skill_search_rows(db, uri, revision, {SearchDoc{"SKILL.md", "metadata", doc_text}})) return *e;
  TRY_ASSIGN(job_id, queue_revision_derivatives(db, package_id, revision, now));

  TRY_ASSIGN(generation, bump_generation(db));
  if (auto r = db.exec("UPDATE skill_slot_ledger SET origin_event_id=?1 WHERE scope_kind=?2 AND scope_id=?3 AND "
                       "slug=?4 AND origin_event_id=''",
                       event_id, scope_kind_name(scope), scope_id(scope), slug);
      !r)
    return db_fail("slot ledger update failed: ", r.error());
  Value doc = committed_document(package_id, uri, revision, generation, event_id, Value(job_id));

  const bool learned =
      std::holds_alternative<records::source::Learned>(p.source) || call.idempotency_key.starts_with("skill-sleep:");
  record_usage(db, package_id, scope, slug, now, package ? "patched" : (learned ? "learned" : "created"));
  const int64_t unix_now = base::time::now_epoch_ms() / 1000;
  if (auto e = mark_skill_sleep_dirty(db, scope, package_id, revision, call.idempotency_key, unix_now)) return *e;
  if (auto e = mark_related_skills_dirty(db, scope, slug, unix_now)) return *e;
  if (auto e = store_idempotency_result(db, principal, call.idempotency_key, request, doc)) return *e;
  return doc;
}

// ---- commit of a deletion, inside the transaction ----

SkillResult<Value> commit_tombstone(Writer& writer, const records::WriteCall& call, const Digest& request) {
  base::sqlite::Database& db = writer.db();
  store::SkillCatalog catalog(db);
  const std::string& principal = writer.identity().local.user_id;
  TRY_ASSIGN(replay, replay_of(db, principal, call.idempotency_key, request));
  if (replay) return std::move(*replay);

  const auto& scope = mode_scope(call.mode);
  const auto& slug = mode_slug(call.mode);
  const std::string uri = SkillUri::root(scope, slug);
  TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(scope), scope_id(scope), slug));
  if (!package) return skill_error(SkillErrorCode::NOT_FOUND_OR_DENIED, "skill package does not exist");
  TRY_ASSIGN(heads, catalog.heads(package->package_id));
  const std::vector<std::string> current = head_digests(heads);
  const auto expected = mode_expected(call.mode);
  if (auto e = expect_heads(current, expected)) return *e;

  if (heads.size() == 1 && heads.front().kind == "tombstone") {
    Value doc = no_op_document(package->package_id, uri, current.front(), current);
    if (auto e = store_idempotency_result(db, principal, call.idempotency_key, request, doc)) return *e;
    return doc;
  }

  const std::vector<std::string> parents = sorted_unique(expected);
  records::PackageRevision record =
      revision_record(writer.identity(), scope, package->package_id, slug, parents,
                      records::source::Local{"delete:" + call.change_reason}, call.change_reason);
  record.kind = records::RevisionKind::tombstone;
  TRY_ASSIGN(digest, revision_digest(record));
  const std::string tombstone = digest.text();
  const std::string now = writer_timestamp();
  if (auto r = db.exec("INSERT INTO skill_revisions (digest, package_id, canonical_json, kind, manifest_digest, "
                       "created_at) VALUES (?1,?2,?3,'tombstone',NULL,?4)",
                       tombstone, package->package_id, records::encode_text(record), now);
      !r)
    return db_fail("tombstone insert failed: ", r.error());
  if (auto r = db.exec("DELETE FROM skill_heads WHERE package_id=?1", package->package_id); !r)
    return db_fail("head reset failed: ", r.error());
  if (auto r = db.exec("INSERT INTO skill_heads (package_id, revision_digest) VALUES (?1,?2)", package->package_id,
                       tombstone);
      !r)
    return db_fail("head insert failed: ", r.error());
  TRY_ASSIGN(event_id, insert_event(db, writer.identity(), package->package_id, scope, slug, parents, tombstone,
                                    resolution_of(call.mode), now));
  if (auto r = db.exec("DELETE FROM skill_search_fts WHERE uri=?1", uri); !r)
    return db_fail("index cleanup failed: ", r.error());
  TRY_ASSIGN(generation, bump_generation(db));
  Value doc = committed_document(package->package_id, uri, tombstone, generation, event_id, Value(nullptr));

  record_usage(db, package->package_id, scope, slug, now, "archived");
  const int64_t unix_now = base::time::now_epoch_ms() / 1000;
  if (auto e = mark_skill_sleep_dirty(db, scope, package->package_id, tombstone, call.idempotency_key, unix_now))
    return *e;
  if (auto e = mark_related_skills_dirty(db, scope, slug, unix_now)) return *e;
  if (auto e = store_idempotency_result(db, principal, call.idempotency_key, request, doc)) return *e;
  return doc;
}

// Each guarded package must still have exactly the one content head the caller saw.
SkillCheck check_write_guards(Writer& writer, const std::vector<WriteGuard>& guards) {
  store::SkillCatalog catalog(writer.db());
  for (const auto& guard : guards) {
    if (auto e = authorize_skill_scope(writer.identity().local, writer.db(), guard.uri.scope, "read")) return *e;
    const std::string uri = SkillUri::root(guard.uri.scope, guard.uri.slug);
    auto refused = [&] {
      Value details = Value::object();
      details.set("uri", uri);
      details.set("expected_revision", guard.revision.text());
      return skill_error(SkillErrorCode::REVISION_CONFLICT,
                         "guarded skill package is missing, inactive, or has changed heads")
          .with_details(records::to_text(details));
    };
    TRY_ASSIGN(package, catalog.package_by_slot_slug(scope_kind_name(guard.uri.scope), scope_id(guard.uri.scope),
                                                     guard.uri.slug));
    if (!package) return refused();
    TRY_ASSIGN(heads, catalog.heads(package->package_id));
    if (heads.size() != 1 || heads.front().kind != "content" || heads.front().revision_digest != guard.revision.text())
      return refused();
  }
  return std::nullopt;
}

// A skill load that is still open, or anything else that uses the package.
SkillResult<bool> has_active_consumers(base::sqlite::Database& db, const std::string& package_id) {
  auto st = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM skill_loads WHERE package_id=?1 AND (active != 0 OR state != 'deactivated'))");
  if (!st) return db_fail("active consumer check failed: ", st.error());
  (void)st->bind(1, package_id);
  auto row = st->step();
  if (!row) return db_fail("active consumer check failed: ", row.error());
  return *row && st->column_int64(0) != 0;
}

SkillResult<Value> commit_or_fail(base::sqlite::Database& db, base::sqlite::Transaction& tx, Value doc,
                                  std::string_view commit_message) {
  if (auto r = store::writer_fault_point("before_commit"); !r)
    return skill_error(SkillErrorCode::DB_ERROR, r.error().message);
  if (auto r = tx.commit(); !r) return db_fail(commit_message, r.error());
  (void)db;
  if (auto r = store::writer_fault_point("after_commit"); !r)
    return skill_error(SkillErrorCode::DB_ERROR, r.error().message);
  return doc;
}

}  // namespace

std::string writer_timestamp() {
  std::string stamp = base::time::iso8601_us(base::time::now());
  if (!stamp.empty() && stamp.back() == 'Z') stamp.replace(stamp.size() - 1, 1, "+00:00");
  return stamp;
}

SkillResult<std::vector<WriteGuard>> parse_guards(const std::vector<WriteGuardText>& pairs) {
  std::vector<WriteGuard> out;
  for (const auto& pair : pairs) {
    TRY_ASSIGN(uri, SkillUri::parse(pair.uri));
    TRY_ASSIGN(revision, Digest::from_hex_prefixed(pair.revision));
    out.push_back(WriteGuard{std::move(uri), std::move(revision)});
  }
  return out;
}

SkillResult<Digest> write_request_digest(const records::WriteCall& call) {
  Value form;
  try {
    form = records::encode_value(call);
  } catch (const std::exception& e) {
    return skill_error(SkillErrorCode::INVALID_ARGUMENT, std::string("request encode failed: ") + e.what());
  }
  TRY_ASSIGN(canonical, encode_canonical_skill_json(form));
  return Digest::from_domain(domain_tag::kRequest, canonical);
}

SkillCheck expect_heads(const std::vector<std::string>& current, const std::vector<Blake3Digest>& expected) {
  std::vector<std::string> a = current, b;
  for (const auto& d : expected) b.push_back(d.text);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a == b) return std::nullopt;
  Value details = Value::object();
  details.set("current_heads", string_array(current));
  return skill_error(SkillErrorCode::REVISION_CONFLICT, "expected_heads do not match current heads")
      .with_details(records::to_text(details));
}

SkillResult<Value> apply_skill_write_request(Writer& writer, const records::WriteCall& call,
                                             const std::optional<std::vector<WriteGuard>>& guards,
                                             std::optional<std::string_view> consumer_job) {
  base::sqlite::Database& db = writer.db();
  const auto& scope = mode_scope(call.mode);
  const auto& slug = mode_slug(call.mode);
  if (auto e = authorize_skill_scope(writer.identity().local, db, scope, "write")) return *e;
  if (auto e = validate_slug(slug)) return *e;
  TRY_ASSIGN(request, write_request_digest(call));
  const std::string& principal = writer.identity().local.user_id;
  TRY_ASSIGN(early, replay_of(db, principal, call.idempotency_key, request));
  if (early) return std::move(*early);

  if (is_deletion(call.mode)) {
    auto tx = db.begin();
    if (!tx) return db_fail("write tx failed: ", tx.error());
    if (guards) {
      TRY_ASSIGN(replay, replay_of(db, principal, call.idempotency_key, request));
      if (replay) return commit_or_fail(db, *tx, std::move(*replay), "delete commit failed: ");
      if (auto e = check_write_guards(writer, *guards)) return *e;
    }
    if (consumer_job) {
      TRY_ASSIGN(package, store::SkillCatalog(db).package_by_slot_slug(scope_kind_name(scope), scope_id(scope), slug));
      if (!package) return skill_error(SkillErrorCode::REVISION_CONFLICT, "retirement source missing");
      TRY_ASSIGN(busy, has_active_consumers(db, package->package_id));
      if (busy) return skill_error(SkillErrorCode::RESOURCE_SELECTION_REQUIRED, "skill has an active consumer");
    }
    TRY_ASSIGN(doc, commit_tombstone(writer, call, request));
    return commit_or_fail(db, *tx, std::move(doc), "delete commit failed: ");
  }

  TRY_ASSIGN(prepared, assemble(writer, call));
  auto tx = db.begin();
  if (!tx) return db_fail("write tx failed: ", tx.error());
  if (guards) {
    TRY_ASSIGN(replay, replay_of(db, principal, call.idempotency_key, request));
    if (replay) return commit_or_fail(db, *tx, std::move(*replay), "write commit failed: ");
    if (auto e = check_write_guards(writer, *guards)) return *e;
  }
  TRY_ASSIGN(doc, commit_prepared(writer, call, prepared, request));
  return commit_or_fail(db, *tx, std::move(doc), "write commit failed: ");
}

SkillResult<Value> Writer::write(const records::WriteCall& call) {
  return apply_skill_write_request(*this, call, std::nullopt, std::nullopt);
}

SkillResult<Value> Writer::write_guarded(const records::WriteCall& call, const std::vector<WriteGuardText>& guards) {
  TRY_ASSIGN(parsed, parse_guards(guards));
  return apply_skill_write_request(*this, call, parsed, std::nullopt);
}

SkillResult<Value> Writer::retire_guarded(const records::WriteCall& call, const std::vector<WriteGuardText>& guards,
                                          std::string_view consumer_job) {
  if (!std::holds_alternative<mode::Delete>(call.mode))
    return skill_error(SkillErrorCode::INVALID_ARGUMENT, "consumer-aware retirement requires delete mode");
  TRY_ASSIGN(parsed, parse_guards(guards));
  return apply_skill_write_request(*this, call, parsed, consumer_job);
}

}  // namespace brisel::skills
