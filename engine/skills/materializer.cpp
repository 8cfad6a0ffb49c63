#include "engine/skills/materializer.hpp"

#include "base/uuid.hpp"
#include "engine/skills/canonical_json.hpp"
#include "engine/skills/materialized_files.hpp"
#include "engine/skills/package_path.hpp"
#include "engine/skills/revision_resolution.hpp"
#include "engine/skills/skill_scope.hpp"

#include <algorithm>

namespace brisel::skills {

namespace {
SkillError db_error(std::string_view prefix, const base::Error& e) {
  return SkillError::make(SkillErrorCode::DB_ERROR, std::string(prefix) + e.message);
}

// The number of revisions with this digest in this package.
SkillResult<int64_t> count_package_revision(base::sqlite::Database& db, const std::string& digest,
                                            const std::string& package_id) {
  constexpr std::string_view kPrefix = "revision check failed: ";
  auto st = db.prepare("SELECT COUNT(*) FROM skill_revisions WHERE digest=?1 AND package_id=?2");
  if (!st) return db_error(kPrefix, st.error());
  if (auto r = st->bind_all(digest, package_id); !r) return db_error(kPrefix, r.error());
  auto row = st->step();
  if (!row) return db_error(kPrefix, row.error());
  return *row ? st->column_int64(0) : 0;
}

// The verified digest of one materialized path, none when no verified row exists.
SkillResult<std::optional<std::string>> verified_digest(base::sqlite::Database& db, const SkillLoadRecord& load,
                                                        std::string_view path) {
  constexpr std::string_view kPrefix = "materialization lookup failed: ";
  auto st = db.prepare(
      "SELECT verified_digest FROM skill_materializations WHERE context_digest=?1 AND package_id=?2 AND "
      "revision_digest=?3 AND path=?4 AND state='verified'");
  if (!st) return db_error(kPrefix, st.error());
  if (auto r = st->bind_all(load.context_digest, load.package.package_id, load.revision_digest, path); !r)
    return db_error(kPrefix, r.error());
  auto row = st->step();
  if (!row) return db_error(kPrefix, row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}
}  // namespace

std::string skill_context_digest(const std::filesystem::path& store_root, std::string_view context,
                                 const SkillCaller& caller) {
  const std::string text = "store=" + canonical_or_given(store_root).string() + "|context=" + std::string(context) +
                           "|user=" + caller.user_id + "|device=" + caller.device_id +
                           "|project=" + caller.project_id.value_or("") + "|session=" + caller.session_id.value_or("");
  return tagged_digest(domain_tag::kContextV2, text);
}

SkillResult<SkillLoadTarget> Materializer::select_load_revision(SkillStoreAccess store, const SkillCaller& caller,
                                                                std::string_view uri_text) const {
  auto parsed = SkillUri::parse(uri_text);
  if (auto* e = std::get_if<SkillError>(&parsed)) return *e;
  SkillUri& uri = std::get<SkillUri>(parsed);
  if (auto refused = authorize_(caller, store.db, uri.scope, "read")) return *refused;

  store::SkillCatalog catalog(store.db);
  auto package = catalog.package_by_slot_slug(scope_kind_name(uri.scope), scope_id(uri.scope), uri.slug);
  if (auto* e = std::get_if<SkillError>(&package)) return *e;
  auto& row = std::get<std::optional<store::PackageRow>>(package);
  if (!row) return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, "skill package not found");

  auto heads = catalog.heads(row->package_id);
  if (auto* e = std::get_if<SkillError>(&heads)) return *e;
  const auto& head_list = std::get<std::vector<store::SkillHead>>(heads);
  const auto head_state = store::head_state(head_list);
  if (head_state == store::HeadState::deleted || head_state == store::HeadState::deleted_conflict)
    return SkillError::make(SkillErrorCode::PACKAGE_DELETED, "skill package is deleted");

  std::string revision;
  if (!uri.revision) {
    auto resolved = resolve_package_revision(store.db, row->package_id, std::nullopt);
    if (auto* e = std::get_if<SkillError>(&resolved)) return *e;
    revision = std::get<std::string>(std::move(resolved));
  } else {
    revision = uri.revision->text();
    auto count = count_package_revision(store.db, revision, row->package_id);
    if (auto* e = std::get_if<SkillError>(&count)) return *e;
    if (std::get<int64_t>(count) == 0)
      return SkillError::make(SkillErrorCode::NOT_FOUND_OR_DENIED, "revision does not belong to this package");
    const bool is_head = std::any_of(head_list.begin(), head_list.end(),
                                     [&](const store::SkillHead& h) { return h.revision_digest == revision; });
    if (!is_head)
      return SkillError::make(SkillErrorCode::PACKAGE_CONFLICTED,
                              "explicit revision load on a conflicted package must address a current head");
  }

  auto manifest = catalog.manifest_digest_of(revision);
  if (auto* e = std::get_if<SkillError>(&manifest)) return *e;
  auto& manifest_digest = std::get<std::optional<std::string>>(manifest);
  if (!manifest_digest) return SkillError::make(SkillErrorCode::DB_ERROR, "content revision lacks a manifest");
  return SkillLoadTarget{std::move(uri), std::move(*row), std::move(revision), std::move(*manifest_digest)};
}

SkillResult<SkillLoadRecord> Materializer::open_load(SkillStoreAccess store, const SkillCaller& caller,
                                                     std::string_view uri, std::string_view context) const {
  auto selected = select_load_revision(store, caller, uri);
  if (auto* e = std::get_if<SkillError>(&selected)) return *e;
  auto& target = std::get<SkillLoadTarget>(selected);
  SkillLoadRecord load;
  load.context_digest = skill_context_digest(store.root, context, caller);
  load.load_id = "load_" + base::Uuid::v4().str();
  load.materialization_dir = materialization_directory(store.root, load.context_digest, target.package.package_id,
                                                       target.manifest_digest);
  load.uri = SkillUri::root(target.uri.scope, target.uri.slug);
  load.package = std::move(target.package);
  load.revision_digest = std::move(target.revision_digest);
  load.manifest_digest = std::move(target.manifest_digest);
  load.context = std::string(context);
  return load;
}

SkillResult<std::string> Materializer::read_materialized(SkillStoreAccess store, const SkillLoadRecord& load,
                                                         std::string_view path) const {
  // The path is joined to the load's folder below: only a package path may be.
  if (auto e = validate_relative_path(path)) return *e;
  auto verified = verified_digest(store.db, load, path);
  if (auto* e = std::get_if<SkillError>(&verified)) return *e;
  const auto& digest_text = std::get<std::optional<std::string>>(verified);
  if (!digest_text)
    return SkillError::make(SkillErrorCode::BLOBS_PENDING,
                            "path '" + std::string(path) + "' has not been materialized for this load");
  auto digest = Digest::from_hex_prefixed(*digest_text);
  if (auto* e = std::get_if<SkillError>(&digest)) return *e;
  return read_skill_file_checked(load.materialization_dir / std::string(path), std::get<Digest>(digest).text());
}

}  // namespace brisel::skills
