#include "engine/skills/admission.hpp"

#include "engine/skills/manifest.hpp"
#include "engine/skills/metadata_card.hpp"
#include "engine/skills/remote_event.hpp"
#include "engine/skills/skill_uri.hpp"
#include "engine/skills/skill_event_log.hpp"

#include <algorithm>

namespace brisel::skills {

using records::Value;

namespace {

SkillError db_failure(const base::Error& e) { return database_error(e.message); }

const Value& member_or_null(const Value& object, std::string_view name) { return object[name]; }

// The signed envelope names exactly this revision.
bool envelope_binds_revision(const Value& envelope, const records::PackageRevision& revision,
                             const records::SkillScope& scope, const std::string& digest) {
  if (revision.schema_version != 1 || !envelope.is_object()) return false;
  const Value& version = envelope["schema_version"];
  if (version.type() != Value::Type::unsigned_integer || version.as_u64() != 1) return false;
  return envelope["revision_digest"] == Value(digest) && envelope["package_id"] == Value(revision.package_id) &&
         envelope["slug"] == Value(revision.slug) && envelope["scope"]["kind"] == Value(scope_kind_name(scope)) &&
         envelope["scope"]["id"] == Value(scope_id(scope));
}

// A content revision carries exactly the manifest its digest names; a tombstone none.
SkillCheck check_content_shape(const RemoteSkillEvent& event) {
  const auto& revision = event.revision;
  const bool tombstone = revision.kind == records::RevisionKind::tombstone;
  const bool has_content = event.manifest.has_value(), has_digest = revision.manifest_digest.has_value();
  if (tombstone ? (has_content || has_digest) : !(has_content && has_digest))
    return authorization_required("remote content/tombstone shape invalid");
  if (tombstone) return std::nullopt;
  TRY_ASSIGN(rebuilt, build_file_manifest(event.manifest->files));
  TRY_ASSIGN(rebuilt_digest, manifest_digest(rebuilt));
  TRY_ASSIGN(received_digest, manifest_digest(*event.manifest));
  if (rebuilt_digest.text() != revision.manifest_digest->text ||
      received_digest.text() != revision.manifest_digest->text)
    return skill_error(SkillErrorCode::DIGEST_MISMATCH, "remote manifest mismatch");
  return std::nullopt;
}

SkillResult<std::optional<std::string>> find_event_envelope(base::sqlite::Database& db, const std::string& event_id) {
  auto st = db.prepare("SELECT canonical_envelope FROM skill_events WHERE event_id=?1");
  if (!st) return db_failure(st.error());
  if (auto r = st->bind(1, event_id); !r) return db_failure(r.error());
  auto row = st->step();
  if (!row) return db_failure(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

struct Slot {
  std::string package_id, origin_event_id;
};
SkillResult<std::optional<Slot>> find_slot(base::sqlite::Database& db, const records::SkillScope& scope,
                                           const std::string& slug) {
  auto st = db.prepare(
      "SELECT package_id,origin_event_id FROM skill_slot_ledger WHERE scope_kind=?1 AND scope_id=?2 AND slug=?3");
  if (!st) return db_failure(st.error());
  if (auto r = st->bind_all(scope_kind_name(scope), scope_id(scope), slug); !r) return db_failure(r.error());
  auto row = st->step();
  if (!row) return db_failure(row.error());
  if (!*row) return std::optional<Slot>();
  return std::optional<Slot>(Slot{st->column_text(0), st->column_text(1)});
}

struct AppliedEvent {
  std::string package_id, revision_digest;
};
SkillResult<std::optional<AppliedEvent>> find_applied_event(base::sqlite::Database& db, const std::string& event_id) {
  auto st =
      db.prepare("SELECT package_id,revision_digest FROM skill_events WHERE event_id=?1 AND apply_state='applied'");
  if (!st) return db_failure(st.error());
  if (auto r = st->bind(1, event_id); !r) return db_failure(r.error());
  auto row = st->step();
  if (!row) return db_failure(row.error());
  if (!*row) return std::optional<AppliedEvent>();
  return std::optional<AppliedEvent>(AppliedEvent{st->column_text(0), st->column_text(1)});
}

SkillResult<std::string> find_revision_metadata_json(base::sqlite::Database& db, const std::string& digest) {
  auto st = db.prepare("SELECT metadata_json FROM skill_revision_metadata WHERE revision_digest=?1");
  if (!st) return db_failure(st.error());
  if (auto r = st->bind(1, digest); !r) return db_failure(r.error());
  auto row = st->step();
  if (!row) return db_failure(row.error());
  if (!*row) return database_error("revision metadata missing for " + digest);
  return st->column_text(0);
}

// Without an endorsement the cached authority itself must still be in force.
SkillCheck check_authority_fresh(const SharedAuthority& authority, int64_t now) {
  auto until = json_object_get_i64(authority.snapshot, "valid_until");
  if (auto* e = std::get_if<SkillError>(&until)) return *e;
  if (!(now < std::get<int64_t>(until))) return skill_error(SkillErrorCode::AUTH_STALE, "shared authority expired");
  return std::nullopt;
}

bool same_digests(const std::vector<store::SkillHead>& a, const std::vector<store::SkillHead>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.revision_digest == y.revision_digest; });
}

// The checks and writes of one event; true when it was newly admitted, false when it
// was already stored with the same envelope.
class EventAdmission {
 public:
  EventAdmission(base::sqlite::Database& db, const LocalIdentity& identity, const Endorsements& endorsements,
                 int64_t now)
      : db_(db), identity_(identity), endorsements_(endorsements), now_(now) {}

  SkillResult<bool> admit(const RemoteSkillEvent& event) {
    const Value& envelope = event.envelope;
    const auto& revision = event.revision;
    TRY_ASSIGN(event_id, json_require_str_field(envelope, "event_id"));
    auto endorsed = endorsements_.find(event_id);
    const WriteEndorsement* endorsement = endorsed == endorsements_.end() ? nullptr : &endorsed->second;
    TRY_ASSIGN(scope, revision_scope(revision));
    if (auto refused = authorize_skill_scope(identity_, db_, scope, "replicate")) return *refused;
    if (auto refused = check_shared_revision_provenance(revision)) return *refused;

    std::optional<Value> card;
    if (revision.kind == records::RevisionKind::tombstone) {
      if (const Value* m = envelope.find("metadata"); m && !m->is_null())
        return authorization_required("tombstone metadata must be absent");
    } else {
      const Value& signed_card = member_or_null(envelope, "metadata");
      TRY_ASSIGN(built, revalidate_metadata_card(signed_card, revision.slug));
      if (!(built == signed_card)) return authorization_required("signed L0 contains nonpublic fields");
      card = std::move(built);
    }

    TRY_ASSIGN(authority, load_shared_authority(db_));
    TRY_ASSIGN(author, verify_remote_skill_event(envelope, event, authority, now_));
    TRY_ASSIGN(revision_id, revision_digest(revision));
    const std::string digest = revision_id.text();
    if (!envelope_binds_revision(envelope, revision, scope, digest))
      return authorization_required("remote revision/envelope binding mismatch");
    if (auto bad = validate_slug(revision.slug)) return *bad;
    if (auto bad = check_content_shape(event)) return *bad;

    TRY_ASSIGN(observed_at, json_require_str_field(envelope, "observed_at"));
    TRY_ASSIGN(known, find_event_envelope(db_, event_id));
    if (known) {
      TRY_ASSIGN(stored, parse_json(*known));
      if (stored == envelope) return false;
      return authorization_required("event id already bound to different envelope");
    }

    // The author held write on the scope when the event was made; the current authority
    // comes from the endorsing writer or, without one, from the cached authority.
    if (!grant_covers(author.grant, scope_kind_name(scope), scope_id(scope), "write"))
      return authorization_required("event author lacks scoped write grant");
    if (endorsement) {
      if (auto refused = verify_write_endorsement(*endorsement, db_, event, now_)) return *refused;
    } else if (auto stale = check_authority_fresh(authority, now_)) {
      return *stale;
    }

    TRY_ASSIGN(slot, find_slot(db_, scope, revision.slug));
    const bool fresh_root = revision.parents.empty();
    if (!fresh_root && (!slot || slot->package_id != revision.package_id))
      return skill_error(SkillErrorCode::IDENTITY_CONFLICT, "descendant does not match allocated package");
    if (fresh_root && slot)
      return skill_error(SkillErrorCode::IDENTITY_CONFLICT, "fresh root cannot replace an allocated slot");

    if (auto refused = check_parents(envelope, revision)) return *refused;
    TRY_ASSIGN(old_heads, store::SkillCatalog(db_).heads(revision.package_id));
    if (auto refused = check_delete_guard(envelope, revision)) return *refused;

    if (auto failed = write_event(event, scope, event_id, digest, observed_at, fresh_root, old_heads, card))
      return *failed;
    if (auto failed = refresh_search(revision, scope, old_heads)) return *failed;
    if (auto r = db_.exec("UPDATE skill_catalog_meta SET generation=generation+1 WHERE singleton=1"); !r)
      return db_failure(r.error());
    return true;
  }

 private:
  // The signed parent events are admitted events of this package whose
  // revisions are exactly the revision's parents.
  SkillCheck check_parents(const Value& envelope, const records::PackageRevision& revision) {
    const Value& declared = envelope["parents"];
    bool strings = declared.is_array();
    if (strings)
      for (const auto& p : declared.as_array()) strings = strings && p.is_string();
    if (!strings) return authorization_required("remote event parents invalid");
    if (declared.as_array().size() != revision.parents.size())
      return authorization_required("event/revision parent count mismatch");
    std::vector<std::string> collected;
    for (const auto& parent : declared.as_array()) {
      auto applied = find_applied_event(db_, parent.as_string());
      if (auto* e = std::get_if<SkillError>(&applied)) return *e;
      const auto& row = std::get<std::optional<AppliedEvent>>(applied);
      if (!row) return skill_error(SkillErrorCode::BLOBS_PENDING, "parent event must be admitted before descendant");
      if (row->package_id != revision.package_id) return authorization_required("parent belongs to another package");
      auto parsed = Digest::from_hex_prefixed(row->revision_digest);
      if (auto* e = std::get_if<SkillError>(&parsed)) return *e;
      collected.push_back(row->revision_digest);
    }
    std::sort(collected.begin(), collected.end());
    for (size_t i = 0; i < collected.size(); ++i)
      if (collected[i] != revision.parents[i].text)
        return authorization_required("declared event parents differ from immutable revision parents");
    return std::nullopt;
  }

  // Content that descends from a deletion must say it restores or merges.
  SkillCheck check_delete_guard(const Value& envelope, const records::PackageRevision& revision) {
    if (revision.kind != records::RevisionKind::content || revision.parents.empty()) return std::nullopt;
    const Value& resolution = envelope["resolution"];
    const bool resolved = resolution == Value("restore") || resolution == Value("merge");
    for (const auto& parent : revision.parents) {
      auto stored = store::SkillCatalog(db_).revision(parent.text);
      if (auto* e = std::get_if<SkillError>(&stored)) return *e;
      const auto& p = std::get<std::optional<records::PackageRevision>>(stored);
      if (p && p->kind == records::RevisionKind::tombstone && !resolved)
        return authorization_required("content descending from delete requires signed explicit restore or merge");
    }
    return std::nullopt;
  }

  // The rows of the event, in order.
  SkillCheck write_event(const RemoteSkillEvent& event, const records::SkillScope& scope, const std::string& event_id,
                         const std::string& digest, const std::string& observed_at, bool fresh_root,
                         const std::vector<store::SkillHead>& old_heads, const std::optional<Value>& card) {
    const auto& revision = event.revision;
    if (auto r = db_.exec("INSERT INTO skill_packages VALUES(?1,?2,?3,?4,?5) ON CONFLICT(package_id) DO NOTHING",
                          revision.package_id, scope_kind_name(scope), scope_id(scope), revision.slug, observed_at);
        !r)
      return db_failure(r.error());
    if (fresh_root)
      if (auto r = db_.exec("INSERT INTO skill_slot_ledger VALUES(?1,?2,?3,?4,?5,?6)", scope_kind_name(scope),
                            scope_id(scope), revision.slug, revision.package_id, event_id, observed_at);
          !r)
        return db_failure(r.error());
    const bool tombstone = revision.kind == records::RevisionKind::tombstone;
    std::optional<std::string> manifest;
    if (!tombstone) manifest = revision.manifest_digest->text;
    if (auto r = db_.exec("INSERT INTO skill_revisions VALUES(?1,?2,?3,?4,?5,?6)", digest, revision.package_id,
                          records::encode_text(revision), tombstone ? "tombstone" : "content", manifest, observed_at);
        !r)
      return db_failure(r.error());
    if (event.manifest)
      for (const auto& f : event.manifest->files)
        if (auto r = db_.exec("INSERT OR IGNORE INTO skill_files VALUES(?1,?2,?3,?4,?5,?6)", *manifest, f.path,
                              f.digest.text, static_cast<int64_t>(f.bytes), f.executable ? 1 : 0, f.media_type);
            !r)
          return db_failure(r.error());

    bool superseded = false;
    for (const auto& head : old_heads) {
      auto below = revision_is_ancestor(db_, head.revision_digest, digest);
      if (auto* e = std::get_if<SkillError>(&below)) return *e;
      if (std::get<bool>(below)) {
        if (auto r = db_.exec("DELETE FROM skill_heads WHERE package_id=?1 AND revision_digest=?2", revision.package_id,
                              head.revision_digest);
            !r)
          return db_failure(r.error());
      }
      auto above = revision_is_ancestor(db_, digest, head.revision_digest);
      if (auto* e = std::get_if<SkillError>(&above)) return *e;
      if (std::get<bool>(above)) superseded = true;
    }
    if (!superseded)
      if (auto r = db_.exec("INSERT INTO skill_heads VALUES(?1,?2)", revision.package_id, digest); !r)
        return db_failure(r.error());

    if (auto r = db_.exec("INSERT INTO skill_events VALUES(?1,?2,?3,?4,'applied',NULL,?5)", event_id,
                          revision.package_id, digest, records::to_text(event.envelope), observed_at);
        !r)
      return db_failure(r.error());
    if (card) {
      if (auto r = db_.exec("INSERT INTO skill_revision_metadata VALUES(?1,?2)", digest, records::to_text(*card)); !r)
        return db_failure(r.error());
      auto job = queue_revision_derivatives(db_, revision.package_id, digest, observed_at);
      if (auto* e = std::get_if<SkillError>(&job)) return *e;
    }
    return std::nullopt;
  }

  // The skill's search row follows its heads: one content head has its metadata
  // row, a conflict or a deletion has none.
  SkillCheck refresh_search(const records::PackageRevision& revision, const records::SkillScope& scope,
                            const std::vector<store::SkillHead>& old_heads) {
    auto heads_r = store::SkillCatalog(db_).heads(revision.package_id);
    if (auto* e = std::get_if<SkillError>(&heads_r)) return *e;
    const auto& heads = std::get<std::vector<store::SkillHead>>(heads_r);
    if (same_digests(heads, old_heads)) return std::nullopt;
    const std::string uri = SkillUri::root(scope, revision.slug);
    if (auto r = db_.exec("DELETE FROM skill_search_fts WHERE uri=?1", uri); !r) return db_failure(r.error());
    if (heads.size() == 1 && heads.front().kind == "content") {
      const std::string& head = heads.front().revision_digest;
      TRY_ASSIGN(text, find_revision_metadata_json(db_, head));
      TRY_ASSIGN(stored, parse_json(text));
      TRY_ASSIGN(card, revalidate_metadata_card(stored, revision.slug));
      const std::string doc = card["name"].as_string() + " " + card["description"].as_string();
      if (auto e = write_skill_search_rows(db_, uri, head, {SearchDoc{"SKILL.md", "metadata", doc}})) return e;
    }
    return mark_related_skills_dirty(db_, scope, revision.slug, now_);
  }

  base::sqlite::Database& db_;
  const LocalIdentity& identity_;
  const Endorsements& endorsements_;
  int64_t now_;
};

}  // namespace

SkillResult<Value> admit_remote_endorsed_at(base::sqlite::Database& db, const LocalIdentity& identity,
                                            const std::vector<RemoteSkillEvent>& events,
                                            const Endorsements& endorsements, int64_t now) {
  auto tx = db.begin();
  if (!tx) return skill_error(SkillErrorCode::DB_ERROR, "write tx failed: " + tx.error().message);
  EventAdmission admission(db, identity, endorsements, now);
  uint64_t admitted = 0;
  for (const auto& event : events) {
    TRY_ASSIGN(fresh, admission.admit(event));
    if (fresh) ++admitted;
  }
  if (auto r = tx->commit(); !r) return db_failure(r.error());
  Value report = Value::object();
  report.set("admitted_events", Value(admitted));
  report.set("committed", Value(admitted > 0));
  report.set("content", Value("not_requested"));
  return report;
}

SkillResult<Value> admit_remote_endorsed(base::sqlite::Database& db, const LocalIdentity& identity,
                                         const std::vector<RemoteSkillEvent>& events,
                                         const Endorsements& endorsements) {
  return admit_remote_endorsed_at(db, identity, events, endorsements, unix_now());
}

}  // namespace brisel::skills
