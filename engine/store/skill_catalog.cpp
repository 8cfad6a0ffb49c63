#include "engine/store/skill_catalog.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace brisel::store {

namespace {
// A statement with its parameters bound; a parameter that fails to bind fails the lookup
// instead of letting it run without the value and answer "not found".
template <typename... Args>
base::Result<base::sqlite::Statement> prepare_bound(base::sqlite::Database& db, base::sqlite::Sql sql,
                                                    const Args&... args) {
  auto st = db.prepare(sql);
  if (!st) return st;
  if (auto r = st->bind_all(args...); !r) return r.error();
  return st;
}

SkillError db_error(std::string_view prefix, const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, std::string(prefix) + e.message);
}

SkillResult<std::vector<PackageRow>> read_packages(base::Result<base::sqlite::Statement> st, std::string_view prefix) {
  if (!st) return db_error(prefix, st.error());
  std::vector<PackageRow> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_error(prefix, row.error());
    if (!*row) return out;
    out.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3)});
  }
}

template <typename T>
SkillResult<std::optional<T>> first_of(SkillResult<std::vector<T>> all) {
  if (auto* e = std::get_if<SkillError>(&all)) return *e;
  auto& v = std::get<std::vector<T>>(all);
  if (v.empty()) return std::optional<T>();
  return std::optional<T>(std::move(v.front()));
}

SkillResult<std::optional<std::string>> optional_text(base::Result<base::sqlite::Statement> st, std::string_view prefix) {
  if (!st) return db_error(prefix, st.error());
  auto row = st->step();
  if (!row) return db_error(prefix, row.error());
  if (!*row) return std::optional<std::string>();
  return st->column_optional_text(0);
}
}  // namespace

SkillResult<std::optional<PackageRow>> SkillCatalog::package_by_id(std::string_view id) {
  auto st = prepare_bound(db_, "SELECT package_id, scope_kind, scope_id, slug FROM skill_packages WHERE package_id=?1", id);
  return first_of(read_packages(std::move(st), "package lookup failed: "));
}

SkillResult<std::optional<PackageRow>> SkillCatalog::package_by_slot_slug(std::string_view kind, std::string_view id,
                                                                          std::string_view slug) {
  auto st = prepare_bound(
      db_, "SELECT package_id, scope_kind, scope_id, slug FROM skill_packages WHERE scope_kind=?1 AND scope_id=?2 AND slug=?3",
      kind, id, slug);
  return first_of(read_packages(std::move(st), "package lookup failed: "));
}

SkillResult<std::vector<PackageRow>> SkillCatalog::packages_in_scope(std::string_view kind, std::string_view id) {
  auto st = prepare_bound(
      db_, "SELECT package_id, scope_kind, scope_id, slug FROM skill_packages WHERE scope_kind=?1 AND scope_id=?2 ORDER BY slug",
      kind, id);
  return read_packages(std::move(st), "scope listing failed: ");
}

SkillResult<std::vector<SkillHead>> SkillCatalog::heads(std::string_view package_id) {
  auto st = db_.prepare("SELECT h.revision_digest, r.kind FROM skill_heads h JOIN skill_revisions r ON r.digest = "
                        "h.revision_digest WHERE h.package_id=?1 ORDER BY h.revision_digest");
  if (!st) return db_error("head query failed: ", st.error());
  if (auto r = st->bind(1, package_id); !r) return db_error("head query failed: ", r.error());
  std::vector<SkillHead> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_error("head read failed: ", row.error());
    if (!*row) return out;
    out.push_back({st->column_text(0), st->column_text(1)});
  }
}

HeadState head_state(const std::vector<SkillHead>& heads) {
  if (heads.empty()) return HeadState::deleted;
  const bool tombstone =
      std::any_of(heads.begin(), heads.end(), [](const SkillHead& x) { return x.kind == "tombstone"; });
  if (tombstone) return heads.size() == 1 ? HeadState::deleted : HeadState::deleted_conflict;
  return heads.size() == 1 ? HeadState::active : HeadState::conflicted;
}

SkillResult<HeadState> SkillCatalog::state_of(std::string_view package_id) {
  auto h = heads(package_id);
  if (auto* e = std::get_if<SkillError>(&h)) return *e;
  return head_state(std::get<std::vector<SkillHead>>(h));
}

SkillResult<std::optional<std::string>> SkillCatalog::revision_json(std::string_view digest) {
  auto st = prepare_bound(db_, "SELECT canonical_json FROM skill_revisions WHERE digest=?1", digest);
  return optional_text(std::move(st), "revision lookup failed: ");
}

SkillResult<std::optional<records::PackageRevision>> SkillCatalog::revision(std::string_view digest) {
  auto text = revision_json(digest);
  if (auto* e = std::get_if<SkillError>(&text)) return *e;
  const auto& json = std::get<std::optional<std::string>>(text);
  if (!json) return std::optional<records::PackageRevision>();
  auto decoded = records::decode_text<records::PackageRevision>(*json);
  if (!decoded)
    return SkillError::make(SkillErrorCode::DB_ERROR, "stored revision digest " + std::string(digest) +
                                                          " failed to parse: " + decoded.error().message);
  return std::optional<records::PackageRevision>(std::move(*decoded));
}

SkillResult<std::optional<std::string>> SkillCatalog::manifest_digest_of(std::string_view digest) {
  auto st = prepare_bound(db_, "SELECT manifest_digest FROM skill_revisions WHERE digest=?1", digest);
  return optional_text(std::move(st), "revision lookup failed: ");
}

SkillResult<std::optional<std::string>> SkillCatalog::blob_digest_of_file(std::string_view manifest,
                                                                          std::string_view path) {
  auto st = prepare_bound(db_, "SELECT blob_digest FROM skill_files WHERE manifest_digest=?1 AND path=?2", manifest, path);
  return optional_text(std::move(st), "file lookup failed: ");
}

SkillResult<std::optional<std::pair<std::string, std::string>>> SkillCatalog::idempotency_get(std::string_view principal,
                                                                                              std::string_view key) {
  using Entry = std::optional<std::pair<std::string, std::string>>;
  auto st = prepare_bound(db_, "SELECT request_digest, result_json FROM skill_idempotency WHERE principal_id=?1 AND key=?2",
                          principal, key);
  if (!st) return db_error("idempotency read failed: ", st.error());
  auto row = st->step();
  if (!row) return db_error("idempotency read failed: ", row.error());
  if (!*row) return Entry();
  std::string result = st->column_text(1);
  boost::system::error_code ec;
  (void)boost::json::parse(result, ec);
  if (ec) return SkillError::make(SkillErrorCode::DB_ERROR, "stored idempotency result unparsable: " + ec.message());
  return Entry(std::make_pair(st->column_text(0), std::move(result)));
}

SkillResult<int64_t> SkillCatalog::catalog_generation() {
  auto st = db_.prepare("SELECT generation FROM skill_catalog_meta WHERE singleton=1");
  if (!st) return db_error("catalog generation read failed: ", st.error());
  auto row = st->step();
  if (!row) return db_error("catalog generation read failed: ", row.error());
  if (!*row) return SkillError::make(SkillErrorCode::DB_ERROR, "catalog generation read failed: Query returned no rows");
  return st->column_int64(0);
}

SkillResult<std::string> check_revision_digest_text(std::string_view text) {
  if (text.rfind("blake3:", 0) != 0)
    return SkillError::make(SkillErrorCode::INVALID_URI, "revision must be a blake3: digest");
  bool ok = text.size() == 71;
  for (size_t i = 7; ok && i < text.size(); ++i) ok = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
  if (!ok) return SkillError::make(SkillErrorCode::INVALID_URI, "revision digest must be 64 lowercase hex characters");
  return std::string(text);
}

}  // namespace brisel::store
